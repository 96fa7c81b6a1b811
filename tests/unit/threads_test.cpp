// Work off the main thread: a task with its reply posted back, the end of the async runtime, and
// the threads the bootstrap attempts run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/app_core.hpp"
#include "server/attempt_threads.hpp"
#include "server/bootstrap.hpp"
#include "shell_fixture.hpp"

using doravik_desktop_lib::server::AttemptThreads;
using shell_fixture::eventually;
using shell_fixture::Shell;
using namespace std::chrono_literals;

namespace {

// Counts the copies of itself that are alive, so a test sees that what a closure captured has
// been destroyed.
struct Tracked {
  explicit Tracked(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  Tracked(const Tracked& other) : count_(other.count_) { ++*count_; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --*count_; }
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

TEST(AsyncTaskAndReply, TheTaskRunsOffTheMainThreadAndTheReplyOnItWithTheResult) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  fw::AppHandle app = shell.app();
  std::atomic<bool> task_on_main{true};
  std::promise<std::pair<bool, int>> replied;
  // Move-only captures on both sides, and a move-only result.
  app.post_task_and_reply(
      [app, &task_on_main, seed = std::make_unique<int>(41)] {
        task_on_main = app.on_main_thread();
        return std::make_unique<int>(*seed + 1);
      },
      [app, &replied, tag = std::make_unique<int>(0)](std::unique_ptr<int> value) {
        replied.set_value({app.on_main_thread(), *value + *tag});
      });
  auto answer = replied.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto [reply_on_main, value] = answer.get();
  EXPECT_FALSE(task_on_main.load());
  EXPECT_TRUE(reply_on_main);
  EXPECT_EQ(value, 42);

  // A task without a result: the reply takes nothing and still comes after the task.
  std::atomic<bool> task_done{false};
  std::promise<bool> void_replied;
  app.post_task_and_reply([&task_done] { task_done = true; },
                          [app, &task_done, &void_replied] { void_replied.set_value(app.on_main_thread() && task_done); });
  auto void_answer = void_replied.get_future();
  ASSERT_EQ(void_answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(void_answer.get());
}

TEST(AsyncTaskAndReply, AReplyAfterTheLoopHasEndedIsDroppedAndWhatItHeldIsDestroyed) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  fw::AppHandle app = shell.app();
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> task_ran{false}, reply_ran{false};
  app.post_task_and_reply(
      [released, &task_ran, held = Tracked(alive)] {
        released.wait();
        task_ran = true;
        return 1;
      },
      [&reply_ran, held = Tracked(alive)](int) { reply_ran = true; });
  EXPECT_GT(alive->load(), 0);
  shell.harness().stop();
  release.set_value();
  EXPECT_TRUE(eventually([&] { return alive->load() == 0; })) << alive->load() << " captures still alive";
  EXPECT_TRUE(task_ran.load());
  EXPECT_FALSE(reply_ran.load());
}

TEST(AsyncRuntimeEnd, DropsQueuedTasksAndWaitsForTheRunningOnesWithinItsPatience) {
  fw::detail::AsyncRuntime runtime(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  runtime.spawn([released, &started] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> queued_ran{false};
  runtime.spawn([&queued_ran, held = Tracked(alive)] { queued_ran = true; });
  ASSERT_EQ(alive->load(), 1);

  // The running task holds its worker past the patience; the queued one is destroyed unrun.
  EXPECT_FALSE(runtime.end(50ms));
  EXPECT_EQ(alive->load(), 0);
  // Nothing starts once the runtime is ending: a new task is destroyed at once.
  runtime.spawn([&queued_ran, held = Tracked(alive)] { queued_ran = true; });
  EXPECT_EQ(alive->load(), 0);

  release.set_value();
  EXPECT_TRUE(runtime.end(10s));
  EXPECT_FALSE(queued_ran.load());
}

TEST(AttemptThreads, ClosingWaitsForTheRunningAttemptAndRefusesNewOnes) {
  AttemptThreads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  ASSERT_TRUE(threads.start([released, &ended] {
    released.wait();
    ended = true;
  }));
  // Held past the patience: not joined, and the closing still stands.
  EXPECT_FALSE(threads.close_and_join(50ms));
  auto alive = std::make_shared<std::atomic<int>>(0);
  EXPECT_FALSE(threads.start([held = Tracked(alive)] {}));
  EXPECT_EQ(alive->load(), 0);

  std::thread releaser([&release] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  EXPECT_TRUE(threads.close_and_join(10s));
  EXPECT_TRUE(ended.load());
  releaser.join();
}

TEST(AttemptThreads, TheOwnerReleasedLastByAnAttemptOnItsOwnThreadIsDestroyedThere) {
  // As when an attempt's handle on the application is the last one: the threads object goes
  // with the application, on the attempt's own thread, which cannot join itself.
  auto owner = std::make_shared<AttemptThreads>();
  std::weak_ptr<AttemptThreads> watch = owner;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each attempt starts the next, as an attempt that hands over to a new endpoint does; the
  // first one's thread is joined by the second start.
  ASSERT_TRUE(owner->start([keep = owner, released] {
    ASSERT_TRUE(keep->start([keep, released] { released.wait(); }));
  }));
  owner.reset();
  release.set_value();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(Bootstrap, AfterTheAttemptsAreJoinedNoneStartsAndTheFlagIsCleared) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  fw::AppHandle app = shell.app();
  EXPECT_TRUE(doravik_desktop_lib::server::join_bootstrap_attempts(app, 10s));
  auto* state = app.state<doravik_desktop_lib::server::ServerManagerState>();
  doravik_desktop_lib::server::start_server_bootstrap(app);
  auto lock = state->lock();
  EXPECT_FALSE(lock->bootstrap_running);
}

TEST(MainThreadCheck, AWindowOperationOffTheMainThreadStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out under NDEBUG";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Shell shell;
        auto window = shell.app().window("main");
        if (window) (void)window->impl()->show();
      },
      "called off the main thread");
#endif
}
