/*
 * Takes the held server out of the shared state, then ends it without holding the state lock. Both
 * app-level functions pass through the launch gate, but the ordinary stop gives up when the gate
 * is closed, while the exit stop is what closes it.
 */
#include "server/stop.hpp"

#include <signal.h>

#include <chrono>

#include "server/state.hpp"

namespace doravik_desktop_lib::server {

namespace {
constexpr auto kGracePeriod = std::chrono::seconds(3);
constexpr auto kPollInterval = std::chrono::milliseconds(80);

std::optional<ServerProcess> take_held(ServerManagerState& state) {
  auto lock = state.lock();
  if (lock.broken()) return std::nullopt;
  std::optional<ServerProcess> process = std::move(lock->server_process);
  // Moving from an optional leaves it engaged, here with a handle whose pid is -1; the reset makes
  // the state read as holding no server.
  lock->server_process.reset();
  return process;
}

void stop_process(std::optional<ServerProcess>& process, Clock& clock) {
  if (process) stop_server_process(*process, clock);
}
}  // namespace

void stop_server_process(ServerProcess& process, Clock& clock) {
  // A handle without a real pid must never reach kill() or waitpid(), where 0 and -1 address
  // whole process groups or every child.
  if (process.pid() <= 0) return;

  (void)process.signal(SIGTERM);
  const auto deadline = clock.now() + kGracePeriod;
  while (clock.now() < deadline) {
    auto ended = process.try_wait();
    if (!ended) break;
    if (*ended) return;
    clock.sleep_for(kPollInterval);
  }
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!process.has_exited()) (void)process.signal(SIGKILL);
  process.wait();
}

void stop_managed_server(const fw::AppHandle& app) {
  auto* state = app.state<ServerManagerState>();
  if (!state) return;
  if (!state->gate.enter()) return;
  LaunchGate::Leave leave{&state->gate};
  std::optional<ServerProcess> process = take_held(*state);
  stop_process(process, *state->deps.clock);
}

void stop_managed_server_for_exit(const fw::AppHandle& app) {
  auto* state = app.state<ServerManagerState>();
  if (!state) return;
  std::optional<ServerProcess> process = state->gate.close_and_take([state] { return take_held(*state); });
  // close_and_take() has already counted this caller in, so only the matching leave is needed.
  LaunchGate::Leave leave{&state->gate};
  stop_process(process, *state->deps.clock);
}

}  // namespace doravik_desktop_lib::server
