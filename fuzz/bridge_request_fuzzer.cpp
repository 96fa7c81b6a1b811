// The whole command bridge as a page reaches it: the raw bytes of a scheme request or of a script
// message, decoded by the transports' own code, run by the whole shell on the headless backend,
// answered, and the answer put in the transport's form. Every input must be answered (or refused
// by the decoder), every answer and refusal must be valid JSON, and the shell must stay up.
//
// Input: byte 0 picks the route, byte 1 the command; the rest is the body (or, for the raw
// script-message route, the whole message; for a command picked by name, the percent-encoded
// name up to the first newline, then the body).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bridge.hpp"
#include "framework/headless.hpp"
#include "fuzz_check.hpp"
#include "app/app.hpp"
#include "app/events.hpp"
#include "temp_home.hpp"

namespace {

// The commands a page may send that neither end, restart nor repoint the shell nor reach the
// network; any other name is still tried through the by-name route.
constexpr const char* kCommands[] = {
    "get_server_status",        "get_server_endpoint",       "get_desktop_distribution",
    "get_desktop_config",       "update_tray_status",        "send_desktop_notification",
    "plugin:event|emit",        "plugin:event|emit_to",      "plugin:image|from_bytes",
    "plugin:image|size",        "plugin:image|rgba",         "plugin:resources|close",
    "plugin:path|join",         "plugin:path|normalize",     "plugin:path|basename",
    "plugin:path|dirname",      "plugin:path|extname",       "plugin:path|is_absolute",
    "plugin:path|resolve_directory", "plugin:menu|items",    "plugin:menu|text",
    "plugin:menu|set_text",     "plugin:tray|set_tooltip",   "plugin:tray|tooltip",
    "plugin:window|title",      "plugin:window|set_title",   "plugin:notification|notify",
    "plugin:app|version",
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Names that would end or restart the shell, or change what it runs: never sent.
bool harmful(std::string_view name) {
  for (std::string_view bad : {"plugin:app|exit", "plugin:app|restart", "plugin:window|close",
                               "plugin:window|destroy", "plugin:window|hide", "plugin:webview|navigate",
                               "set_server_endpoint", "retry_server_bootstrap", "set_global_shortcut",
                               "check_for_updates", "install_desktop_update", "plugin:updater|check",
                               "plugin:updater|download_and_install", "plugin:global-shortcut|register",
                               "plugin:global-shortcut|unregister_all", "plugin:app|app_hide"})
    if (name == bad) return true;
  return false;
}

struct Shell {
  TempHome home;
  std::shared_ptr<fw::headless::HeadlessBackend> backend = std::make_shared<fw::headless::HeadlessBackend>();
  std::unique_ptr<fw::headless::Harness> harness;
};

Shell* shell = nullptr;

void start_shell() {
  shell = new Shell;
  // A private-network endpoint: the start-up bootstrap only probes and never launches a server.
  shell->home.write_config(R"({"serverHost":"fd00::1"})");
  shell->backend->set_state_dir(shell->home.dir() / "state");
  auto app = doravik_desktop_lib::build_application(shell->backend);
  FUZZ_CHECK(app.ok());
  shell->harness = std::make_unique<fw::headless::Harness>(std::move(*app), shell->backend,
                                                           doravik_desktop_lib::handle_run_event);
  FUZZ_CHECK(shell->backend->wait_ready());
  std::atexit([] {
    shell->harness->stop();
    delete shell;
  });
}

void check_answer(const fw::headless::InvokeResult& result) {
  using fw::Answer;
  Answer answer{result.bytes ? Answer::Kind::Bytes : result.ok ? Answer::Kind::Resolved : Answer::Kind::Rejected,
                result.json};
  fw::detail::SchemeReply reply = fw::detail::scheme_reply(answer);
  std::string script = fw::detail::script_reply(answer);
  FUZZ_CHECK(!script.empty());
  if (answer.kind != Answer::Kind::Bytes) {
    FUZZ_CHECK(fw::Json::accept(reply.body));
    FUZZ_CHECK(fw::Json::accept(std::string_view(script).substr(1)));
  }
}

// How deeply a decoded value nests, walked without recursion.
int depth_of(const fw::Json& root) {
  int deepest = 0;
  std::vector<std::pair<const fw::Json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const fw::Json& child : *value) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

void run(fw::detail::BridgeCall call) {
  if (const fw::Json* args = std::get_if<fw::Json>(&call.body))
    FUZZ_CHECK(depth_of(*args) <= fw::detail::kMaxBridgeDepth);
  if (harmful(call.command)) return;
  auto answer =
      shell->backend->invoke("main", call.command, std::move(call.body), fw::Origin::local("fw://localhost/index.html"));
  FUZZ_CHECK(answer.wait_for(std::chrono::seconds(4)) == std::future_status::ready);
  check_answer(answer.get());
}

void refused(const std::string& error) {
  FUZZ_CHECK(!error.empty());
  FUZZ_CHECK(fw::Json::accept(fw::detail::rejection_json(error)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!shell) start_shell();
  if (size < 2) return 0;
  const unsigned route = data[0] % 4;
  const size_t pick = data[1] % (kCommandCount + 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string path;  // percent-encoded, as the scheme's request path carries it
  if (pick < kCommandCount) {
    path = kCommands[pick];
    for (size_t i = 0; i < path.size(); ++i)
      if (path[i] == '|' || path[i] == ':') path.replace(i, 1, path[i] == '|' ? "%7C" : "%3A"), i += 2;
  } else {
    size_t nl = rest.find('\n');
    path = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  switch (route) {
    case 0:
    case 1: {
      auto call = fw::detail::decode_scheme_call("/" + path, route == 1, rest);
      // A JSON body is one document: text after a NUL is never ignored.
      if (route == 0 && rest.find('\0') != std::string_view::npos) FUZZ_CHECK(!call);
      if (!call) refused(call.error());
      else run(std::move(*call));
      break;
    }
    case 2: {
      // The message exactly as given: what a broken or hostile trusted world could post.
      auto msg = fw::detail::decode_script_message(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
      if (!msg) refused(msg.error());
      else if (msg->kind == fw::detail::ScriptMessage::Kind::Invoke) run(std::move(msg->call));
      break;
    }
    case 3: {
      // The message as the trusted script world builds it around any body text of the page.
      auto name = fw::detail::decode_command_name(path);
      if (!name) {
        refused(name.error());
        break;
      }
      fw::Json msg{{"kind", "invoke"}, {"cmd", *name}, {"bytes", false}, {"href", "fw://localhost/"},
                   {"body", std::string(rest)}};
      auto decoded = fw::detail::decode_script_message(msg.dump(-1, ' ', false, fw::Json::error_handler_t::replace));
      if (!decoded) refused(decoded.error());
      else run(std::move(decoded->call));
      break;
    }
  }
  shell->backend->clear_records();
  return 0;
}
