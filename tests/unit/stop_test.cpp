// Stopping the server the shell launched, against real child processes: one that ends on SIGTERM,
// one that ignores it, one that is already gone, and none at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "break_lock.hpp"
#include "framework/headless.hpp"
#include "seams_fixture.hpp"
#include "server/process.hpp"
#include "server/state.hpp"
#include "server/stop.hpp"
#include "temp_home.hpp"

namespace {

using doravik_desktop_lib::server::ServerManagerState;
using doravik_desktop_lib::server::ServerProcess;
using doravik_desktop_lib::server::stop_managed_server;
using Clock = std::chrono::steady_clock;

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The application's state objects, without running its event loop: stopping needs no main thread.
class StopManagedServer : public ::testing::Test {
 protected:
  void SetUp() override { build(doravik_desktop_lib::server::SupervisionDeps::real()); }
  void build(doravik_desktop_lib::server::SupervisionDeps supervision) {
    app_.reset();
    auto app =
        doravik_desktop_lib::build_application(std::make_shared<fw::headless::HeadlessBackend>(), std::move(supervision));
    ASSERT_TRUE(app.ok()) << app.error();
    app_.emplace(std::move(*app));
    state_ = app_->handle().state<ServerManagerState>();
    ASSERT_NE(state_, nullptr);
  }
  void TearDown() override {
    if (pid_ > 0 && process_exists(pid_)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts `script` under /bin/sh and hands it to the shell as its launched server.
  void hold(const std::string& script) {
    auto child = ServerProcess::spawn("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, home_.dir());
    ASSERT_TRUE(child.ok()) << child.error();
    pid_ = child->pid();
    state_->lock()->server_process = std::move(*child);
  }
  // Waits until the child has run its trap line, so a signal cannot arrive before it is set.
  void wait_for_marker(const std::string& name) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(home_.dir() / name)) {
      ASSERT_LT(Clock::now(), deadline) << "the child never got ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::chrono::milliseconds stop_and_time() {
    const auto start = Clock::now();
    stop_managed_server(app_->handle());
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  TempHome home_;
  std::optional<fw::App> app_;
  ServerManagerState* state_ = nullptr;
  pid_t pid_ = -1;
};

TEST_F(StopManagedServer, AServerThatEndsOnSigtermIsLetFinishItsShutdown) {
  // It takes a while to shut down; a SIGKILL before the grace period ends would cut that short.
  hold("trap 'sleep 1; echo clean > done; exit 0' TERM; echo > ready; while :; do sleep 0.05; done");
  wait_for_marker("ready");
  stop_and_time();
  EXPECT_EQ(read_file(home_.dir() / "done"), "clean\n");
  EXPECT_FALSE(process_exists(pid_)) << "ended and reaped";
  EXPECT_FALSE(state_->lock()->server_process.has_value());
}

TEST_F(StopManagedServer, AServerThatIgnoresSigtermIsKilledOnceThreeSecondsHavePassed) {
  auto clock = std::make_shared<seams_fixture::TestClock>();
  auto supervision = doravik_desktop_lib::server::SupervisionDeps::real();
  supervision.clock = clock;
  build(std::move(supervision));
  hold("trap 'echo term >> got' TERM; echo > ready; while :; do sleep 0.05; done");
  wait_for_marker("ready");
  const auto start = clock->now();
  std::thread stopping([&] { stop_managed_server(app_->handle()); });
  wait_for_marker("got");
  // Just short of the grace period the stop still waits; at its end the stop goes on.
  clock->advance(std::chrono::seconds(3) - std::chrono::milliseconds(1));
  EXPECT_TRUE(clock->wait_for_sleep()) << "killed before the grace period ended";
  EXPECT_TRUE(clock->wait_for_sleep());
  clock->advance(std::chrono::milliseconds(1));
  stopping.join();
  auto took = clock->now() - start;
  EXPECT_EQ(read_file(home_.dir() / "got"), "term\n") << "SIGTERM came first";
  EXPECT_GE(took, std::chrono::seconds(3)) << "killed before the grace period ended";
  EXPECT_FALSE(process_exists(pid_)) << "killed and reaped";
  EXPECT_FALSE(state_->lock()->server_process.has_value());
}

TEST_F(StopManagedServer, AServerThatHadAlreadyEndedIsReapedAtTheFirstCheck) {
  hold("exit 0");
  // A zombie until reaped: wait for it to have ended without reaping it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (true) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid == pid_) break;
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(process_exists(pid_));
  stop_and_time();
  EXPECT_FALSE(process_exists(pid_));
  EXPECT_FALSE(state_->lock()->server_process.has_value());
}

TEST_F(StopManagedServer, WithoutAHeldServerItLeavesTheStatusRecordAlone) {
  state_->lock()->server_status.state = "ready";
  state_->lock()->server_status.managed = true;
  stop_managed_server(app_->handle());
  EXPECT_EQ(state_->lock()->server_status.state, "ready");

  hold("exec sleep 30");
  stop_managed_server(app_->handle());
  EXPECT_FALSE(process_exists(pid_));
  // Stopping publishes nothing: the record still reads as before.
  EXPECT_EQ(state_->lock()->server_status.state, "ready");
  EXPECT_TRUE(state_->lock()->server_status.managed);
}

TEST_F(StopManagedServer, WithTheLockBrokenTheHeldServerKeepsRunning) {
  hold("exec sleep 30");
  break_lock(*state_);
  stop_managed_server(app_->handle());
  EXPECT_TRUE(process_exists(pid_));
  EXPECT_TRUE(state_->lock()->server_process.has_value());
}

TEST_F(StopManagedServer, TwoCallersAtOnceStopTheServerOnce) {
  hold("exec sleep 30");
  std::thread other([&] { stop_managed_server(app_->handle()); });
  stop_managed_server(app_->handle());
  other.join();
  EXPECT_FALSE(process_exists(pid_));
}

}  // namespace
