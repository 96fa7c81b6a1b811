// The whole shell on the headless backend, in a private HOME, for tests of its events, menu and
// commands. The saved endpoint is a private-network address, so the start-up bootstrap only probes
// and never launches a server of its own: the tests decide which child the shell holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/events.hpp"
#include "framework/headless.hpp"
#include "server/process.hpp"
#include "server/state.hpp"
#include "temp_home.hpp"

namespace shell_fixture {

inline constexpr const char* kNoLaunchConfig = R"({"globalShortcut":"CommandOrControl+Shift+S","serverHost":"fd00::1"})";

using RunHook = std::function<void(fw::AppHandle&, const fw::RunEvent&)>;

// Polls until pred holds or the limit passes; the last answer of pred.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Options {
  // Written as "desktop.json" before the application starts; nothing: no file.
  std::optional<std::string> config = std::string(kNoLaunchConfig);
  // Sees every run event before the shell's own handler.
  RunHook hook{};
  // Configures the backend before the application is built.
  std::function<void(fw::headless::HeadlessBackend&)> prepare{};
  // Whether the constructor waits for the start-up bootstrap to end (tests of the bootstrap
  // itself watch it while it runs).
  bool wait_for_bootstrap = true;
  // The clock, environment and launcher the server supervision uses.
  doravik_desktop_lib::server::SupervisionDeps supervision = doravik_desktop_lib::server::SupervisionDeps::real();
};

class Shell {
 public:
  explicit Shell(Options options = {}) {
    if (options.config) home_.write_config(*options.config);
    backend_->set_state_dir(home_.dir() / "state");
    if (options.prepare) options.prepare(*backend_);
    auto app = doravik_desktop_lib::build_application(backend_, std::move(options.supervision));
    if (!app) {
      ADD_FAILURE() << app.error();
      return;
    }
    harness_ = std::make_unique<fw::headless::Harness>(
        std::move(*app), backend_, [hook = std::move(options.hook)](fw::AppHandle& h, const fw::RunEvent& ev) {
          if (hook) hook(h, ev);
          doravik_desktop_lib::handle_run_event(h, ev);
        });
    // The start-up bootstrap sets the menu-bar texts from its own thread; tests begin once it has
    // given up on the unreachable endpoint.
    if (options.wait_for_bootstrap && !eventually([&] {
          auto* state = app_handle().state<doravik_desktop_lib::server::ServerManagerState>();
          auto lock = state->lock();
          return !lock->bootstrap_running && lock->server_status.state != "starting";
        }))
      ADD_FAILURE() << "the start-up bootstrap did not finish";
  }

  bool ok() const { return harness_ != nullptr; }
  fw::headless::HeadlessBackend& backend() { return *backend_; }
  fw::AppHandle app() { return app_handle(); }
  fw::headless::Harness& harness() { return *harness_; }
  const TempHome& home() const { return home_; }
  // Scripts reach the record on the main thread after the call that raised them has returned; a
  // round trip through the loop first makes the record complete up to now.
  fw::headless::WindowRecord main_window() {
    backend_->on_main([] {});
    return backend_->window("main");
  }

  // A command call from the main window's page, answered within ten seconds.
  fw::headless::InvokeResult invoke(const std::string& command, fw::Json args = fw::Json::object()) {
    return invoke(command, fw::CommandCall::Body(std::move(args)), fw::Origin::local("index.html"));
  }
  fw::headless::InvokeResult invoke(const std::string& command, fw::CommandCall::Body body, fw::Origin origin) {
    auto answer = backend_->invoke("main", command, std::move(body), std::move(origin));
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return answer.get();
  }

 private:
  fw::AppHandle app_handle() { return harness_->handle(); }

  TempHome home_;
  std::shared_ptr<fw::headless::HeadlessBackend> backend_ = std::make_shared<fw::headless::HeadlessBackend>();
  std::unique_ptr<fw::headless::Harness> harness_;
};

// The scripts handed to the main window's page that contain `needle`.
inline size_t scripts_containing(const fw::headless::WindowRecord& window, const std::string& needle) {
  size_t n = 0;
  for (const std::string& script : window.scripts) n += script.find(needle) != std::string::npos;
  return n;
}

// Sets an environment variable for one scope (nothing: unset), restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// True while pid names a process that has not been reaped (a zombie still counts).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// True while the child runs: not yet ended (the check leaves an ended child unreaped).
inline bool child_running(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// Starts a real child through the shell's own launcher and hands it to the shell as its managed
// server. Gives the pid.
inline pid_t hold_server_child(fw::AppHandle app, const std::string& script) {
  auto child = doravik_desktop_lib::server::ServerProcess::spawn("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"},
                                                                std::nullopt);
  if (!child) {
    ADD_FAILURE() << child.error();
    return -1;
  }
  pid_t pid = child->pid();
  auto* state = app.state<doravik_desktop_lib::server::ServerManagerState>();
  if (!state) {
    ADD_FAILURE() << "ServerManagerState is not registered";
    return pid;
  }
  state->lock()->server_process = std::move(*child);
  // Let the shell reach its script (a trap, say) before anything signals it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(child_running(pid)) << script;
  return pid;
}

// Ends a child that a failing test left behind.
inline void reap(pid_t pid) {
  if (pid <= 0 || !process_exists(pid)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace shell_fixture
