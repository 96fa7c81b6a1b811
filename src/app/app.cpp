#include "app/app.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/setup.hpp"
#include "base/text.hpp"
#include "context/context.hpp"
#include "hotkey/hotkey.hpp"
#include "notify/notify.hpp"
#include "server/bootstrap.hpp"
#include "server/state.hpp"
#include "tray/tray.hpp"

namespace doravik_desktop_lib {
namespace {

// How long the end of the process waits for a bootstrap attempt (its probes time out within
// seconds) and for the tasks under way on the async runtime.
constexpr auto kAttemptPatience = std::chrono::seconds(5);
constexpr auto kWorkerPatience = std::chrono::seconds(1);

std::optional<uint16_t> port_in(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return parse_port_text(trim_white_space(value));
}

struct ContextThreadArgs {
  fw::AssetTable assets;
  std::shared_ptr<context::ContextSlot> slot;
};

void* context_thread_entry(void* raw) {
  std::unique_ptr<ContextThreadArgs> args(static_cast<ContextThreadArgs*>(raw));
  try {
    context::context_thread_body(std::move(args->assets), std::move(args->slot));
  } catch (...) {
    // The slot stays empty; the starting thread reports it.
  }
  return nullptr;
}

}  // namespace

fw::Result<fw::Context> build_context_on_thread(size_t stack_bytes) {
  auto slot = std::make_shared<context::ContextSlot>();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto* args = new ContextThreadArgs{context::embedded_assets(), slot};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread_entry, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    return fw::os_error_of("unable to create thread with 8MiB stack", rc);
  }
  pthread_setname_np(thread, "fw-gen-context");
  pthread_join(thread, nullptr);
  std::lock_guard lock(slot->mutex);
  if (!slot->context)
    return fw::make_error("fw::Context: the generated application context failed during its creation");
  return std::move(*slot->context);
}

std::optional<uint16_t> port_from_environment() {
  if (auto p = port_in("DORAVIK_PORT")) return p;
  return port_in("PORT");
}

fw::Result<fw::App> build_application(std::shared_ptr<fw::Backend> backend, server::SupervisionDeps supervision) {
  uint16_t port = port_from_environment().value_or(4141);

  fw::Builder builder;
  builder.backend(std::move(backend))
      .plugin(fw::SingleInstancePlugin{&on_second_instance})
      .plugin(fw::WindowStatePlugin{".window-state.json",
                                    fw::kStateSize | fw::kStatePosition | fw::kStateMaximized | fw::kStateFullscreen,
                                    {},
                                    false})
      .plugin(fw::NotificationPlugin{&on_notification_activated})
      .plugin(fw::GlobalShortcutPlugin{&hotkey::handle_global_shortcut});

  builder.manage<QuitState>()
      .manage<server::ServerManagerState>(server::initial_server_manager(port), std::move(supervision))
      .manage<hotkey::HotkeyState>()
      .manage<notify::NotificationState>()
      .manage<tray::TrayState>();

  builder.invoke_handler(&dispatch_command).setup(&setup_app).on_window_event(&handle_window_event);

  auto app = builder.build(FW_TRY(build_context_on_thread()));
  if (!app) return fw::make_error("error while building Doravik desktop application: " + app.error());
  return app;
}

int run_app(std::shared_ptr<fw::Backend> backend) {
  auto app = build_application(std::move(backend), server::SupervisionDeps::real());
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  int code = app->run(&handle_run_event);
  // The exit event has stopped the managed server and the loop has ended. The threads still
  // running are joined before the process ends through the static destructors: the bootstrap
  // attempt (it launches nothing any more and its waits for the main thread fail at once) and
  // the async runtime's tasks. One still blocked after its time (an update check waiting on the
  // network, a probe of an unanswering host) would run under the destructors: then the process
  // ends without them, as a process that cannot join its threads must.
  bool joined = server::join_bootstrap_attempts(app->handle(), kAttemptPatience);
  joined = fw::end_async_runtime(kWorkerPatience) && joined;
  if (!joined) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

int app_main(std::shared_ptr<fw::Backend> backend) { return run_app(std::move(backend)); }

}  // namespace doravik_desktop_lib
