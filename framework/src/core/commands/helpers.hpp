// Internal: what the framework's command handlers share: the call's context, the argument
// readers, the answer helpers and the window lookups. Handlers run on the main thread, where the
// bridge delivers calls, unless their table entry moves them to the async runtime (on_worker).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_core.hpp"
#include "core/commands/module.hpp"

namespace fw::detail::commands {

struct Ctx {
  AppCore& core;
  const std::shared_ptr<Window>& window;
  CommandCall& call;
};

// ------------------------------------------------------------------------- argument reading

std::string invalid(const CommandCall& call, std::string_view key, std::string_view why);

// The named member, or null when absent. A bytes body has no members.
const Json* member(const CommandCall& call, const char* key);

Result<std::string> need_string(const CommandCall& call, const char* key);
Result<std::optional<std::string>> opt_string(const CommandCall& call, const char* key);
Result<int64_t> need_int(const CommandCall& call, const char* key, int64_t lo, int64_t hi);
Result<bool> need_bool(const CommandCall& call, const char* key);

void answer(CommandCall& call, const OrderedJson& value);
void answer_status(CommandCall& call, const Status& s);

template <class T>
void answer_result(CommandCall& call, const Result<T>& r) {
  if (r) {
    answer(call, OrderedJson(*r));
  } else {
    call.reject_text(r.error());
  }
}

// Runs the handler on the async runtime; the call, with its responder, travels with the task and
// is answered from the worker (the transports carry the answer back to the main thread).
template <Handler H>
void on_worker(Ctx& c) {
  auto owned = std::make_shared<CommandCall>(std::move(c.call));
  c.core.handle().spawn([core = c.core.shared_from_this(), window = c.window, owned] {
    Ctx worker{*core, window, *owned};
    try {
      H(worker);
    } catch (const std::exception& e) {
      owned->reject_text("command " + owned->name() + " failed: " + e.what());
    }
  });
}

#define TRY_ARG(var, expr)           \
  auto var = (expr);                 \
  if (!var) {                        \
    c.call.reject_text(var.error()); \
    return;                          \
  }

std::shared_ptr<Window> find_window(AppCore& core, const std::string& label);
std::vector<std::shared_ptr<Window>> all_windows(AppCore& core);

// The window named by the optional `label` argument, else the calling window.
std::shared_ptr<Window> target_window(Ctx& c);

}  // namespace fw::detail::commands
