// The server bootstrap on the headless backend, with real servers and real launched processes:
// each outcome's record, menu-bar texts and page events, the stop before a time-out is reported,
// and an endpoint change while an attempt is still running.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "seams_fixture.hpp"
#include "server/bootstrap.hpp"
#include "server/state.hpp"
#include "shell_fixture.hpp"
#include "supervision_fixture.hpp"
#include "tray/tray.hpp"

namespace {

namespace fs = std::filesystem;
using doravik_desktop_lib::server::is_loopback_host;
using doravik_desktop_lib::server::ServerManagerState;
using doravik_desktop_lib::server::ServerStatusPayload;
using doravik_desktop_lib::server::start_server_bootstrap;
using shell_fixture::eventually;
using shell_fixture::ScopedEnv;
using shell_fixture::Shell;
using supervision_fixture::free_port;
using supervision_fixture::health_body;
using supervision_fixture::http_answer;
using supervision_fixture::ScratchDir;
using supervision_fixture::ScriptedServer;

const char* const kStatusEventPrefix = "window.dispatchEvent(new CustomEvent(\"doravik:server-status\", { detail: ";

// What an attempt left behind: the stored record, the menu-bar texts and every status event.
struct Observed {
  ServerStatusPayload record;
  bool running = false;
  std::optional<pid_t> held_pid;
  std::string status_line;
  std::optional<std::string> tooltip;
  std::vector<fw::Json> events;
};

Observed observe(Shell& shell) {
  Observed o;
  auto* state = shell.app().state<ServerManagerState>();
  {
    auto lock = state->lock();
    o.record = lock->server_status;
    o.running = lock->bootstrap_running;
    if (lock->server_process) o.held_pid = lock->server_process->pid();
  }
  auto tray = shell.backend().tray(doravik_desktop_lib::tray::kTrayId);
  if (!tray.menu.empty()) o.status_line = tray.menu.front().text;
  o.tooltip = tray.tooltip;
  for (const std::string& script : shell.main_window().scripts) {
    if (script.rfind(kStatusEventPrefix, 0) != 0) continue;
    std::string_view rest(script);
    rest.remove_prefix(std::string_view(kStatusEventPrefix).size());
    rest.remove_suffix(std::string_view(" }));").size());
    o.events.push_back(fw::Json::parse(rest));
  }
  return o;
}

// Waits until no attempt runs and the record is no longer a starting one.
Observed wait_for_outcome(Shell& shell, std::chrono::seconds limit = std::chrono::seconds(20)) {
  Observed o;
  EXPECT_TRUE(eventually(
      [&] {
        o = observe(shell);
        return !o.running && o.record.state != "starting";
      },
      limit))
      << "the attempt did not end; last message: " << o.record.message;
  return o;
}

fw::Json event_form(const std::string& state, uint16_t port, bool managed, const std::string& message,
                    std::optional<std::string> error = std::nullopt, const std::string& host = "127.0.0.1") {
  ServerStatusPayload s;
  s.state = state;
  s.host = host;
  s.port = port;
  s.url = doravik_desktop_lib::server::format_server_url(host, port);
  s.managed = managed;
  s.message = message;
  s.error = std::move(error);
  return s.to_event_detail();
}

std::string addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Node scripts the tests launch as the custom server entry.
class Scripts {
 public:
  fs::path write(const std::string& name, const std::string& text) const { return dir_.write(name, text); }
  // Never answers; writes "started" beside itself once it listens for the stop signal and
  // "stopped" when asked to stop.
  fs::path silent() const {
    return write("silent.js", R"(
const fs = require('fs');
process.on('SIGTERM', () => { fs.writeFileSync(__dirname + '/stopped', 'x'); process.exit(0); });
fs.writeFileSync(__dirname + '/started', 'x');
setInterval(() => {}, 1000);
)");
  }
  bool silent_started() const { return fs::exists(dir_ / "started"); }
  fs::path stopped_marker() const { return dir_ / "stopped"; }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
};

// A shell whose constructor returns while its start-up attempt still runs.
shell_fixture::Options watching() {
  shell_fixture::Options o;
  o.wait_for_bootstrap = false;
  return o;
}

// Waits until the attempt holds the launched silent script and that script listens for signals.
pid_t wait_for_silent_launch(Shell& shell, const Scripts& scripts) {
  std::optional<pid_t> pid;
  EXPECT_TRUE(eventually([&] { return (pid = observe(shell).held_pid).has_value(); }));
  EXPECT_TRUE(eventually([&] { return scripts.silent_started(); }));
  return pid.value_or(-1);
}

struct Scenario {
  ScopedEnv port;
  ScopedEnv entry;
  Scenario(uint16_t p, const fs::path& script) : port("DORAVIK_PORT", std::to_string(p)), entry("DORAVIK_SERVER_ENTRY", script.string()) {}
};

TEST(LoopbackHost, ComparesAddressesByValue) {
  for (const char* host : {"localhost", "  LocalHost\t", "a.localhost", "doravik.localhost", "127.0.0.1", "127.0.0.2",
                           "127.255.255.255", "::1", "0:0:0:0:0:0:0:1", "0::1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"192.168.1.20", "printer.local", "fd00::1", "::ffff:127.0.0.1", "127.000.000.001", "127.1",
                           "128.0.0.1", "localhost.", "mylocalhost", "[::1]", "::2", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Bootstrap, AHealthyServerIsUsedAsItIs) {
  struct Case {
    std::string extra;
    std::function<std::string(uint16_t)> title;
  };
  const Case cases[] = {
      {R"(,"activeSessions":1)", [](uint16_t) { return std::string("Doravik — Running (1 active session)"); }},
      {R"(,"activeSessions":3)", [](uint16_t) { return std::string("Doravik — Running (3 active sessions)"); }},
      {R"(,"activeSessions":0)", [](uint16_t p) { return "Doravik — Connected (" + addr(p) + ")"; }},
      {"", [](uint16_t p) { return "Doravik — Connected (" + addr(p) + ")"; }},
  };
  Scripts scripts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ScriptedServer server(http_answer("HTTP/1.1 200 OK", health_body(c.extra)));
    Scenario scenario(server.port(), scripts.silent());
    Shell shell;
    ASSERT_TRUE(shell.ok());
    Observed o = wait_for_outcome(shell);
    std::string title = c.title(server.port());
    EXPECT_EQ(o.status_line, title);
    EXPECT_EQ(o.tooltip, title);
    auto expected = event_form("ready", server.port(), false, "Connected to running Doravik server");
    EXPECT_EQ(o.record.to_event_detail(), expected);
    ASSERT_EQ(o.events.size(), 1u);  // nothing was launched
    EXPECT_EQ(o.events[0], expected);
    EXPECT_FALSE(o.held_pid);
  }
}

TEST(Bootstrap, ARemoteHostIsNeverLaunchedFor) {
  Shell shell;  // its saved endpoint is fd00::1, where nothing answers
  ASSERT_TRUE(shell.ok());
  Observed o = wait_for_outcome(shell);
  EXPECT_EQ(o.status_line, "Doravik — Remote server unreachable");
  EXPECT_EQ(o.tooltip, "Configured LAN Doravik server did not respond");
  auto expected = event_form("error", 4141, false, "Could not reach Doravik server on [fd00::1]:4141",
                             "No Doravik server responded on [fd00::1]:4141. Make sure Doravik is running on that "
                             "machine or reset to 127.0.0.1:4141.",
                             "fd00::1");
  EXPECT_EQ(o.record.to_event_detail(), expected);
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0], expected);
}

// The example Console server, laid out like a checkout with its dependencies installed.
const fs::path kExample = fs::path(DORAVIK_TEST_SOURCE_DIR) / "examples/console-server";
const fs::path kExampleEntry = kExample / "dist/server/index.js";
bool example_installed() {
  return fs::is_regular_file(kExampleEntry) && fs::is_directory(kExample / "node_modules/express") &&
         fs::is_directory(kExample / "node_modules/ws");
}

void expect_launched_and_ready(Shell& shell, uint16_t port, const std::string& label) {
  Observed o = wait_for_outcome(shell);
  std::string title = "Doravik — Running (" + addr(port) + ")";
  EXPECT_EQ(o.status_line, title);
  EXPECT_EQ(o.tooltip, title);
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0], event_form("starting", port, true, "Starting " + label + " on " + addr(port) + "…"));
  EXPECT_EQ(o.events[1], event_form("ready", port, true, "Local Doravik server ready"));
  EXPECT_EQ(o.record.to_event_detail(), o.events[1]);
  ASSERT_TRUE(o.held_pid);
  EXPECT_TRUE(shell_fixture::process_exists(*o.held_pid));
  pid_t pid = *o.held_pid;
  shell.harness().stop();  // the exit path stops the server it holds
  EXPECT_FALSE(shell_fixture::process_exists(pid));
  shell_fixture::reap(pid);
}

TEST(Bootstrap, TheLaunchedServerIsHeldOnceItAnswers) {
  if (!example_installed()) GTEST_SKIP() << "the example server's dependencies are not installed";
  uint16_t port = free_port();
  Scenario scenario(port, kExampleEntry);
  Shell shell;
  ASSERT_TRUE(shell.ok());
  expect_launched_and_ready(shell, port, "custom server entry");
}

TEST(Bootstrap, TheCopyInTheResourcesIsLaunchedWhenNoEntryIsGiven) {
  if (!example_installed()) GTEST_SKIP() << "the example server's dependencies are not installed";
  uint16_t port = free_port();
  ScopedEnv doravik_port("DORAVIK_PORT", std::to_string(port));
  ScopedEnv entry("DORAVIK_SERVER_ENTRY", std::nullopt);
  shell_fixture::Options options;
  options.prepare = [](fw::headless::HeadlessBackend& b) { b.set_resource_dir(kExample); };
  Shell shell(options);
  ASSERT_TRUE(shell.ok());
  expect_launched_and_ready(shell, port, "bundled Doravik server");
}

TEST(Bootstrap, AServerThatFindsItsPortTakenEndsEarly) {
  if (!example_installed()) GTEST_SKIP() << "the example server's dependencies are not installed";
  // Another program holds the port and answers, but not as Doravik.
  ScriptedServer other(http_answer("HTTP/1.1 404 Not Found", "{}"));
  Scenario scenario(other.port(), kExampleEntry);
  Shell shell;
  ASSERT_TRUE(shell.ok());
  Observed o = wait_for_outcome(shell);
  EXPECT_EQ(o.status_line, "Doravik — Startup failed");
  EXPECT_EQ(o.record.to_event_detail(),
            event_form("error", other.port(), false, "Doravik server exited unexpectedly",
                       "The local server exited before becoming ready (exit status: 1). Check whether port " +
                           std::to_string(other.port()) + " is used by another app."));
}

TEST(Bootstrap, AProcessThatCannotStartIsReported) {
  Scripts scripts;
  // The first node on PATH lacks execute permission: found, chosen, and refused by the system.
  fs::path node = scripts.dir().write("bin/node", "#!/bin/sh\n", 0644);
  ScopedEnv path("PATH", node.parent_path().string() + ":/usr/bin:/bin");
  uint16_t port = free_port();
  Scenario scenario(port, scripts.silent());
  Shell shell;
  ASSERT_TRUE(shell.ok());
  Observed o = wait_for_outcome(shell);
  EXPECT_EQ(o.status_line, "Doravik — Failed to start");
  EXPECT_EQ(o.tooltip, "Doravik — Failed to start");
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0]["state"], "starting");
  EXPECT_EQ(o.events[1], event_form("error", port, false, "Failed to spawn Doravik server",
                                    "Could not launch " + node.string() + ": Permission denied (os error 13)"));
  EXPECT_FALSE(o.held_pid);
}

TEST(Bootstrap, AStartThatFailsBeforeAnyProgramRunsIsReportedAndRetryTriesAgain) {
  // A fork refused for want of resources, which this machine cannot be made to do on demand.
  Scripts scripts;
  fs::path node = scripts.dir().write("bin/node", "#!/bin/sh\nexit 0\n", 0755);
  ScopedEnv path("PATH", node.parent_path().string() + ":/usr/bin:/bin");
  uint16_t port = free_port();
  Scenario scenario(port, scripts.silent());
  auto launcher = std::make_shared<seams_fixture::FailingLauncher>(EAGAIN);
  shell_fixture::Options options;
  options.supervision.launcher = launcher;
  Shell shell(std::move(options));
  ASSERT_TRUE(shell.ok());
  Observed o = wait_for_outcome(shell);
  EXPECT_EQ(o.status_line, "Doravik — Failed to start");
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[1], event_form("error", port, false, "Failed to spawn Doravik server",
                                    "Could not launch " + node.string() + ": Resource temporarily unavailable"));
  EXPECT_FALSE(o.held_pid);
  EXPECT_EQ(launcher->calls(), 1);

  ASSERT_TRUE(shell.invoke("retry_server_bootstrap").ok);
  o = wait_for_outcome(shell);
  EXPECT_EQ(o.record.message, "Failed to spawn Doravik server");
  EXPECT_EQ(launcher->calls(), 2);
}

TEST(Bootstrap, AProcessThatEndsEarlyIsReportedWithHowItEnded) {
  struct Case {
    const char* script;
    const char* how;
  };
  const Case cases[] = {
      {"process.exit(3);", "exit status: 3"},
      {"process.kill(process.pid, 'SIGKILL');", "signal: 9 (SIGKILL)"},
      {"process.kill(process.pid, 'SIGTERM'); setInterval(() => {}, 1000);", "signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Scripts scripts;
    uint16_t port = free_port();
    Scenario scenario(port, scripts.write("ends.js", c.script));
    Shell shell;
    ASSERT_TRUE(shell.ok());
    Observed o = wait_for_outcome(shell);
    EXPECT_EQ(o.status_line, "Doravik — Startup failed");
    EXPECT_EQ(o.tooltip, "Doravik — Startup failed");
    ASSERT_EQ(o.events.size(), 2u);
    EXPECT_EQ(o.events[1], event_form("error", port, false, "Doravik server exited unexpectedly",
                                      std::string("The local server exited before becoming ready (") + c.how +
                                          "). Check whether port " + std::to_string(port) +
                                          " is used by another app."));
    EXPECT_FALSE(o.held_pid);
  }
}

TEST(Bootstrap, ALaterLaunchFirstStopsTheServerAnEarlierAttemptStillHolds) {
  Scripts scripts;
  uint16_t port = free_port();
  // Notes whether the earlier server (its pid in a file beside the script) was still there when
  // this one started.
  fs::path script = scripts.write("ends.js", R"(
const fs = require('fs');
const pidFile = __dirname + '/earlier-pid';
if (fs.existsSync(pidFile)) {
  let alive = true;
  try { process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 0); } catch (e) { alive = false; }
  fs.writeFileSync(__dirname + '/earlier', alive ? 'alive' : 'gone');
}
process.exit(3);
)");
  Scenario scenario(port, script);
  Shell shell;
  ASSERT_TRUE(shell.ok());
  wait_for_outcome(shell);
  // As if an earlier attempt's server were still held and had stopped answering.
  pid_t earlier = shell_fixture::hold_server_child(shell.app(), "while :; do sleep 0.05; done");
  scripts.write("earlier-pid", std::to_string(earlier));
  ASSERT_TRUE(shell.invoke("retry_server_bootstrap").ok);
  Observed o = wait_for_outcome(shell);
  EXPECT_EQ(o.record.message, "Doravik server exited unexpectedly");
  EXPECT_FALSE(o.held_pid);
  std::ifstream noted(scripts.dir() / "earlier");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(noted), {}), "gone");
  // Stopped and reaped, not let go.
  EXPECT_FALSE(shell_fixture::process_exists(earlier));
  shell_fixture::reap(earlier);
}

// A stand-in for node that starts at once: it notes its pid and sleeps.
struct FakeNode {
  ScratchDir dir;
  fs::path entry = dir.write("entry.js", "");
  fs::path pids = dir / "pids";
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  FakeNode() { dir.write("bin/node", "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 30\n", 0755); }

  std::vector<pid_t> launched() const {
    std::vector<pid_t> out;
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
};

bool attempt_ended(Shell& shell) {
  return eventually([&] { return !observe(shell).running; }, std::chrono::seconds(5));
}

TEST(Bootstrap, OnceTheExitPathHasBegunNoAttemptLaunchesAnything) {
  FakeNode node;
  ScopedEnv entry("DORAVIK_SERVER_ENTRY", node.entry.string());
  Shell shell;  // its saved endpoint is remote: the start-up attempt launches nothing
  ASSERT_TRUE(shell.ok());
  shell.harness().stop();
  // An attempt for a loopback endpoint that begins after the exit path.
  uint16_t port = free_port();
  {
    auto lock = shell.app().state<ServerManagerState>()->lock();
    lock->server_status.host = "127.0.0.1";
    lock->server_status.port = port;
    lock->server_status.url = doravik_desktop_lib::server::format_server_url("127.0.0.1", port);
  }
  start_server_bootstrap(shell.app());
  ASSERT_TRUE(attempt_ended(shell));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(node.launched().empty());
  for (pid_t pid : node.launched()) shell_fixture::reap(pid);
}

TEST(Bootstrap, AnExitAtAnyMomentOfTheStartLeavesNoLaunchedProcessRunning) {
  FakeNode node;
  std::mt19937 random(std::random_device{}());
  // The attempt launches some 2 ms after the shell is up: the exit comes before, during or after.
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Scenario scenario(free_port(), node.entry);
    Shell shell(watching());
    ASSERT_TRUE(shell.ok());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    shell.harness().stop();
    bool ended = attempt_ended(shell);
    // A process let go of would note its pid within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool survivor = false;
    for (pid_t pid : node.launched()) {
      if (shell_fixture::child_running(pid)) {
        survivor = true;
        ADD_FAILURE() << "process " << pid << " outlived the exit";
      }
      shell_fixture::reap(pid);
    }
    std::filesystem::remove(node.pids);
    ASSERT_FALSE(survivor);
    ASSERT_TRUE(ended) << "the attempt went on after the exit: " << observe(shell).record.message;
  }
}

// Answers 503 while the launched process lives. Once it has gone, a probe that follows the
// previous one at once (the attempt's look after the process ended) finds a healthy server; a
// probe after the attempt's pause still does not, so the ending is noticed before health.
class TakeOverServer {
 public:
  TakeOverServer()
      : health_([this] { return answer(); }),
        control_(supervision_fixture::bound_loopback_socket(false, &control_port_)) {
    ::listen(control_, 1);
    watcher_ = std::thread([this] { watch(); });
  }
  ~TakeOverServer() {
    stop_ = true;
    watcher_.join();
    ::close(control_);
  }
  uint16_t port() const { return health_.port(); }
  uint16_t control_port() const { return control_port_; }

 private:
  std::string answer() {
    using namespace std::chrono;
    auto now = steady_clock::now();
    bool healthy = false;
    if (gone_) {
      if (now - last_answer_ < milliseconds(100)) healthy = true;
      else std::this_thread::sleep_for(milliseconds(30));  // the process is surely reaped by now
    }
    last_answer_ = steady_clock::now();
    return healthy ? http_answer("HTTP/1.1 200 OK", health_body())
                   : http_answer("HTTP/1.1 503 Service Unavailable", health_body());
  }
  void watch() {
    int c = -1;
    while (!stop_ && c < 0) {
      pollfd p{control_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) c = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    char buf[64];
    while (!stop_ && c >= 0) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) {
        gone_ = true;
        break;
      }
    }
    if (c >= 0) ::close(c);
  }

  std::atomic<bool> gone_{false}, stop_{false};
  std::chrono::steady_clock::time_point last_answer_{};
  ScriptedServer health_;
  uint16_t control_port_ = 0;
  int control_;
  std::thread watcher_;
};

TEST(Bootstrap, AProcessThatEndsWhileAnotherServerAnswersLeavesThatServerInCharge) {
  Scripts scripts;
  TakeOverServer other;
  ScopedEnv control("DORAVIK_TEST_CONTROL_PORT", std::to_string(other.control_port()));
  fs::path script = scripts.write("yield.js", R"(
require('net').connect(Number(process.env.DORAVIK_TEST_CONTROL_PORT), '127.0.0.1', () => {
  setTimeout(() => process.exit(1), 300);
});
)");
  Scenario scenario(other.port(), script);
  Shell shell;
  ASSERT_TRUE(shell.ok());
  Observed o = wait_for_outcome(shell);
  std::string title = "Doravik — Connected (" + addr(other.port()) + ")";
  EXPECT_EQ(o.status_line, title);
  EXPECT_EQ(o.tooltip, title);
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[1], event_form("ready", other.port(), false, "Connected to existing Doravik server"));
  EXPECT_FALSE(o.held_pid);
}

TEST(Bootstrap, AtTheTimeLimitTheProcessIsStoppedBeforeTheTimeOutIsShown) {
  Scripts scripts;
  uint16_t port = free_port();
  Scenario scenario(port, scripts.silent());
  auto clock = std::make_shared<seams_fixture::TestClock>();
  shell_fixture::Options options = watching();
  options.supervision.clock = clock;
  Shell shell(std::move(options));
  ASSERT_TRUE(shell.ok());

  pid_t pid = wait_for_silent_launch(shell, scripts);
  ASSERT_GT(pid, 0);
  // A second start while this attempt runs changes nothing.
  Observed before = observe(shell);
  start_server_bootstrap(shell.app());
  Observed after = observe(shell);
  EXPECT_EQ(after.record.to_event_detail(), before.record.to_event_detail());
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.events.size(), before.events.size());

  // The attempt waits for health from now on; the whole time limit passes at once.
  ASSERT_TRUE(clock->wait_for_sleep());
  clock->advance(std::chrono::seconds(15));
  // Watch closely for the moment the record changes: by then the process must already be gone.
  bool stopped_first = false;
  Observed o;
  ASSERT_TRUE(eventually(
      [&] {
        o = observe(shell);
        if (o.record.state != "error") return false;
        stopped_first = fs::exists(scripts.stopped_marker()) && !shell_fixture::process_exists(pid);
        return true;
      },
      std::chrono::seconds(25)));
  EXPECT_TRUE(stopped_first);
  o = wait_for_outcome(shell);
  EXPECT_EQ(o.status_line, "Doravik — Startup timed out");
  EXPECT_EQ(o.tooltip, "Doravik — Startup timed out");
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[1], event_form("error", port, false, "Timed out waiting for local server",
                                    "Doravik did not respond on http://" + addr(port) +
                                        "/api/health within 15 seconds."));
  EXPECT_FALSE(o.held_pid);
}

TEST(Bootstrap, AnEndpointChangeDuringAnAttemptHandsOverToTheNewEndpoint) {
  Scripts scripts;
  uint16_t old_port = free_port();
  ScriptedServer fresh(http_answer("HTTP/1.1 200 OK", health_body()));
  Scenario scenario(old_port, scripts.silent());
  Shell shell(watching());
  ASSERT_TRUE(shell.ok());

  pid_t pid = wait_for_silent_launch(shell, scripts);
  ASSERT_GT(pid, 0);
  size_t events_before = observe(shell).events.size();
  auto answer = shell.invoke("set_server_endpoint", fw::Json{{"endpoint", addr(fresh.port())}});
  ASSERT_TRUE(answer.ok) << answer.json;

  Observed o = wait_for_outcome(shell);
  EXPECT_EQ(o.record.to_event_detail(), event_form("ready", fresh.port(), false, "Connected to running Doravik server"));
  EXPECT_EQ(o.status_line, "Doravik — Connected (" + addr(fresh.port()) + ")");
  // Nothing about the old endpoint was published after the change.
  ASSERT_GT(o.events.size(), events_before);
  for (size_t i = events_before; i < o.events.size(); ++i) EXPECT_EQ(o.events[i]["port"], fresh.port()) << i;
  // The process launched for the old endpoint was stopped, and nothing is held.
  EXPECT_TRUE(fs::exists(scripts.stopped_marker()));
  EXPECT_FALSE(shell_fixture::process_exists(pid));
  EXPECT_FALSE(o.held_pid);
}

TEST(Bootstrap, SettingTheSameEndpointAgainLeavesTheAttemptAlone) {
  Scripts scripts;
  uint16_t port = free_port();
  Scenario scenario(port, scripts.silent());
  Shell shell(watching());
  ASSERT_TRUE(shell.ok());
  pid_t pid = wait_for_silent_launch(shell, scripts);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(shell.invoke("set_server_endpoint", fw::Json{{"endpoint", addr(port)}}).ok);
  Observed o = observe(shell);
  EXPECT_TRUE(o.running);
  EXPECT_EQ(o.held_pid, pid);
  EXPECT_TRUE(shell_fixture::process_exists(pid));
  shell.harness().stop();
  shell_fixture::reap(pid);
}

TEST(Bootstrap, AThreadThatCannotBeCreatedIsReportedAndRetryWorksAgain) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  wait_for_outcome(shell);

  // A default stack no system can map makes every new thread fail for a moment.
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, size_t(1) << 46);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  start_server_bootstrap(shell.app());
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  Observed o;
  EXPECT_TRUE(eventually([&] {
    o = observe(shell);
    return !o.events.empty() && o.events.back() == o.record.to_event_detail();
  }));
  EXPECT_FALSE(o.running);
  EXPECT_EQ(o.record.state, "error");
  EXPECT_EQ(o.record.error, "Could not start a thread to check for the Doravik server: Resource temporarily unavailable");

  ASSERT_TRUE(shell.invoke("retry_server_bootstrap").ok);
  o = wait_for_outcome(shell);
  EXPECT_EQ(o.record.message, "Could not reach Doravik server on [fd00::1]:4141");
}

// A shell with nothing to start on its search path (only `bin`, empty at first) reports what is
// missing; empty when it did, else what it showed instead.
std::string outcome_without_any_server(const fs::path& bin, shell_fixture::Options options) {
  ScopedEnv path("PATH", bin.string());
  ScopedEnv entry("DORAVIK_SERVER_ENTRY", std::nullopt);
  ScopedEnv port("DORAVIK_PORT", std::to_string(free_port()));
  Shell shell(std::move(options));
  Observed o = wait_for_outcome(shell);
  const std::string no_node =
      "Node.js (>=18) was not found. Install Node.js (https://nodejs.org) and click Retry, or start "
      "`doravik --no-open` manually.";
  if (o.status_line != "Doravik — Server unavailable") return "status line: " + o.status_line;
  if (o.tooltip != "Doravik could not start its local server") return "tooltip: " + o.tooltip.value_or("none");
  if (o.record.state != "error" || o.record.managed || o.record.message != "Local server could not be started" ||
      o.record.error != no_node || o.events.size() != 1) {
    return "record: " + o.record.to_command_json();
  }
  // With a node but still nothing to run with it, the other text. Nothing is cached: Retry sees it.
  std::ofstream(bin / "node") << "#!/bin/sh\n";
  shell.invoke("retry_server_bootstrap");
  o = wait_for_outcome(shell);
  if (o.record.error !=
      "Could not locate the Doravik server (local checkout, global `doravik`, or `npx`). Install `@doravik/cli` "
      "(`npm i -g @doravik/cli`) or run `npm run build` in the repository, then click Retry.") {
    return "record after retry: " + o.record.to_command_json();
  }
  return {};
}

// On this machine as it is, with the system directories hidden: the search for node or npx always
// includes /usr/bin, so a mount namespace of a child hides them.
[[noreturn]] void run_without_any_server(const fs::path& bin) {
  auto fail = supervision_fixture::child_fails;
  if (!supervision_fixture::enter_private_mount_namespace()) fail("no private mount namespace");
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    if (::mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0) fail(std::string("cannot hide ") + dir);
  }
  if (std::string failure = outcome_without_any_server(bin, {}); !failure.empty()) fail(failure);
  std::fprintf(stderr, "outcome C seen\n");
  std::_Exit(0);
}

TEST(Bootstrap, NoWayToStartTheServerNamesWhatIsMissing) {
  if (!supervision_fixture::can_unshare_mounts()) GTEST_SKIP() << "mount namespaces are not available";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir bin;
  EXPECT_EXIT(run_without_any_server(bin.path()), ::testing::ExitedWithCode(0), "outcome C seen");
}

TEST(Bootstrap, NoWayToStartTheServerNamesWhatIsMissingInAnEnvironmentWithoutProgramDirectories) {
  ScratchDir bin;
  shell_fixture::Options options;
  options.supervision.environment = std::make_shared<seams_fixture::MapEnvironment>(
      std::map<std::string, std::string>{{"PATH", bin.path().string()}});
  EXPECT_EQ(outcome_without_any_server(bin.path(), std::move(options)), "");
}

}  // namespace
