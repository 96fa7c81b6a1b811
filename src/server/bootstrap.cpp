#include "server/bootstrap.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "page/events.hpp"
#include "server/launch.hpp"
#include "server/probe.hpp"
#include "server/stop.hpp"
#include "tray/status.hpp"

namespace doravik_desktop_lib::server {

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(150);
constexpr const char* kStatusEvent = "doravik:server-status";

void raise_status_event(const fw::AppHandle& app, const ServerStatusPayload& status) {
  fw::Json detail;
  try {
    detail = status.to_event_detail();
  } catch (const std::exception&) {
    return;
  }
  page::dispatch_dom_event(app, kStatusEvent, detail);
}

// One attempt: the endpoint it was accepted for, and the process it launched.
class Attempt {
 public:
  Attempt(const fw::AppHandle& app, std::string host, std::string url, uint16_t port, uint64_t generation)
      : app_(app),
        host_(std::move(host)),
        url_(std::move(url)),
        port_(port),
        generation_(generation),
        addr_(format_host_port(host_, port_)),
        deps_(supervision_deps(app)) {}

  void run();

 private:
  ServerStatusPayload record(std::string state, bool managed, std::string message,
                             std::optional<std::string> error = std::nullopt) const {
    ServerStatusPayload s;
    s.state = std::move(state);
    s.url = url_;
    s.host = host_;
    s.port = port_;
    s.managed = managed;
    s.distribution = "direct";
    s.message = std::move(message);
    s.error = std::move(error);
    return s;
  }

  // False once the endpoint was changed after this attempt was accepted. A broken lock cannot
  // tell, so the attempt goes on as it would without the check.
  bool still_current() const {
    auto* state = app_.state<ServerManagerState>();
    if (!state) return true;
    auto lock = state->lock();
    if (lock.broken()) return true;
    return lock->generation == generation_;
  }

  // Stores the record unless the endpoint changed meanwhile (checked under the same lock, so an
  // old endpoint never lands over a new one), then raises the page event. False: abandoned.
  bool publish(ServerStatusPayload status) {
    if (auto* state = app_.state<ServerManagerState>()) {
      auto lock = state->lock();
      if (!lock.broken()) {
        if (lock->generation != generation_) return false;
        lock->server_status = status;
      }
    }
    raise_status_event(app_, status);
    return true;
  }

  // A final outcome: the menu-bar status, the record, then the flag.
  void finish(const std::string& title, const std::optional<std::string>& tooltip, ServerStatusPayload status) {
    if (!still_current()) return abandon();
    tray::set_tray_status(app_, title, tooltip);
    if (!publish(std::move(status))) return abandon();
    end();
  }

  // The endpoint changed under this attempt: it publishes nothing more, stops what it launched
  // and hands over to an attempt for the endpoint now stored.
  void abandon() {
    bool ours_held = false;
    if (auto* state = app_.state<ServerManagerState>()) {
      auto lock = state->lock();
      if (!lock.broken() && launched_pid_ > 0 && lock->server_process &&
          lock->server_process->pid() == launched_pid_) {
        ours_held = true;
      }
    }
    if (ours_held) stop_managed_server(app_);
    clear_bootstrap_flag(app_);
    start_server_bootstrap(app_);
  }

  // Clears the flag. An endpoint change that came after the final record found the flag still
  // set and started nothing, so the attempt for the new endpoint is started here.
  void end() {
    bool changed = false;
    if (auto* state = app_.state<ServerManagerState>()) {
      auto lock = state->lock();
      if (lock.broken()) return;
      lock->bootstrap_running = false;
      changed = lock->generation != generation_;
    }
    if (changed) start_server_bootstrap(app_);
  }

  void wait_for_health(const LaunchCandidate& candidate);

  fw::AppHandle app_;
  std::string host_, url_;
  uint16_t port_;
  uint64_t generation_;
  std::string addr_;
  SupervisionDeps deps_;
  pid_t launched_pid_ = -1;
};

std::string connected_title(const std::string& addr) { return "Doravik \u2014 Connected (" + addr + ")"; }

void Attempt::run() {
  ProbeOutcome first = probe_server(host_, port_);
  if (first.healthy) {
    uint32_t n = first.active_sessions.value_or(0);
    std::string title = n > 0 ? "Doravik \u2014 Running (" + std::to_string(n) + " active " +
                                    (n == 1 ? "session" : "sessions") + ")"
                              : connected_title(addr_);
    return finish(title, title, record("ready", false, "Connected to running Doravik server"));
  }

  if (!is_loopback_host(host_)) {
    return finish("Doravik \u2014 Remote server unreachable", "Configured LAN Doravik server did not respond",
                  record("error", false, "Could not reach Doravik server on " + addr_,
                         "No Doravik server responded on " + addr_ +
                             ". Make sure Doravik is running on that machine or reset to 127.0.0.1:4141."));
  }

  SearchPath search = compose_search_path(*deps_.environment);
  std::string port_text = std::to_string(port_);
  auto candidate = select_launch_candidate(app_, search.value, port_text, *deps_.environment);
  if (!candidate) {
    return finish("Doravik \u2014 Server unavailable", "Doravik could not start its local server",
                  record("error", false, "Local server could not be started", candidate.error()));
  }

  std::string start_message = candidate->start_message.value_or("Starting " + candidate->label + " on " + addr_ + "\u2026");
  if (!publish(record("starting", true, start_message))) return abandon();
  tray::set_tray_status(app_, "Doravik \u2014 Starting server\u2026", std::nullopt);

  auto* state = app_.state<ServerManagerState>();
  // A server an earlier attempt launched and still holds did not answer the probe. It goes
  // first: a second server could not have its port, and the earlier one's handle would be lost.
  stop_managed_server(app_);
  // Once the exit path has begun nothing more is launched: the shell is about to end.
  if (state && !state->gate.enter()) return clear_bootstrap_flag(app_);
  fw::Result<ServerProcess> process = fw::make_error("not launched");
  {
    // Until the handle is stored the exit path waits for this launch, so that it finds the
    // process and stops it.
    LaunchGate::Leave leave{state ? &state->gate : nullptr};
    process = launch_server(*candidate, port_text, search.value, *deps_.environment, *deps_.launcher);
    std::optional<ServerProcess> earlier;
    if (process) {
      launched_pid_ = process->pid();
      // With a broken lock the handle cannot be stored; it is then let go without stopping the
      // process when the attempt ends (the handle never kills on destruction).
      if (state) {
        auto lock = state->lock();
        if (!lock.broken()) {
          // Nothing can have been stored since the stop above (one attempt at a time), but a
          // held handle is never overwritten: its process would run on unseen.
          earlier = std::move(lock->server_process);
          lock->server_process.emplace(std::move(*process));
        }
      }
    }
    if (earlier) stop_server_process(*earlier, *deps_.clock);
  }
  if (!process) {
    return finish("Doravik \u2014 Failed to start", std::nullopt,
                  record("error", false, "Failed to spawn Doravik server",
                         "Could not launch " + candidate->program.string() + ": " + process.error()));
  }
  wait_for_health(*candidate);
}

void Attempt::wait_for_health(const LaunchCandidate& candidate) {
  Clock& clock = *deps_.clock;
  const auto started = clock.now();
  const auto limit = std::chrono::seconds(candidate.time_limit);
  auto* state = app_.state<ServerManagerState>();
  for (;;) {
    // The exit path has taken (and stops) what this attempt launched: nothing is left to wait for.
    if (state && state->gate.closed()) return clear_bootstrap_flag(app_);
    if (!still_current()) return abandon();
    if (clock.now() - started >= limit) {
      stop_managed_server(app_);
      return finish("Doravik \u2014 Startup timed out", std::nullopt,
                    record("error", false, "Timed out waiting for local server",
                           "Doravik did not respond on http://" + addr_ + "/api/health within " +
                               std::to_string(candidate.time_limit) + " seconds."));
    }
    if (probe_server(host_, port_).healthy) {
      return finish("Doravik \u2014 Running (" + addr_ + ")", "Doravik \u2014 Running (" + addr_ + ")",
                    record("ready", true, "Local Doravik server ready"));
    }
    std::optional<ServerProcess> ended;
    if (state) {
      auto lock = state->lock();
      if (!lock.broken() && lock->server_process) {
        auto done = lock->server_process->try_wait();
        if (done.ok() && *done) {
          ended.emplace(std::move(*lock->server_process));
          lock->server_process.reset();
        }
      }
    }
    if (ended) {
      if (probe_server(host_, port_).healthy) {
        return finish(connected_title(addr_), connected_title(addr_),
                      record("ready", false, "Connected to existing Doravik server"));
      }
      return finish("Doravik \u2014 Startup failed", std::nullopt,
                    record("error", false, "Doravik server exited unexpectedly",
                           "The local server exited before becoming ready (" + ended->exit_status_text() +
                               "). Check whether port " + std::to_string(port_) + " is used by another app."));
    }
    clock.sleep_for(kPollPause);
  }
}

}  // namespace

void publish_server_status(const fw::AppHandle& app, ServerStatusPayload status) {
  if (auto* state = app.state<ServerManagerState>()) {
    auto lock = state->lock();
    if (!lock.broken()) lock->server_status = status;
  }
  raise_status_event(app, status);
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(trim_white_space(host));
  if (h == "localhost") return true;
  if (h.ends_with(".localhost")) return true;
  if (auto v4 = parse_ipv4_strict(h)) return (*v4)[0] == 127;
  if (auto v6 = parse_ipv6(h)) {
    std::array<uint8_t, 16> loopback{};
    loopback[15] = 1;
    return *v6 == loopback;
  }
  return false;
}

void run_server_manager(const fw::AppHandle& app, const std::string& host, const std::string& url, uint16_t port,
                        uint64_t generation) {
  Attempt(app, host, url, port, generation).run();
}

void server_manager_thread(fw::AppHandle app, std::string host, std::string url, uint16_t port, uint64_t generation) {
  run_server_manager(app, host, url, port, generation);
}

void start_server_bootstrap(const fw::AppHandle& app) {
  auto* state = app.state<ServerManagerState>();
  if (!state) return;
  std::string host, url;
  uint16_t port = 0;
  uint64_t generation = 0;
  {
    auto lock = state->lock();
    if (lock.broken() || lock->bootstrap_running) return;
    lock->bootstrap_running = true;
    lock->server_status.state = "starting";
    lock->server_status.error = std::nullopt;
    host = lock->server_status.host;
    port = lock->server_status.port;
    url = lock->server_status.url;
    generation = lock->generation;
    lock->server_status.message = "Checking for running Doravik server on " + format_host_port(host, port) + "\u2026";
  }
  try {
    // Refused once the process is ending: nothing is checked or launched any more.
    if (!state->attempts.start([app, host, url, port, generation] {
          server_manager_thread(app, host, url, port, generation);
        }))
      clear_bootstrap_flag(app);
  } catch (const std::system_error& e) {
    // Without this the flag would stay set and Retry would never start another attempt.
    ServerStatusPayload status;
    status.state = "error";
    status.url = url;
    status.host = host;
    status.port = port;
    status.managed = false;
    status.message = "Could not start the server check";
    status.error = "Could not start a thread to check for the Doravik server: " + e.code().message();
    publish_server_status(app, std::move(status));
    clear_bootstrap_flag(app);
  }
}

bool join_bootstrap_attempts(const fw::AppHandle& app, std::chrono::milliseconds patience) {
  auto* state = app.state<ServerManagerState>();
  return !state || state->attempts.close_and_join(patience);
}

}  // namespace doravik_desktop_lib::server
