#include <algorithm>

#include "core/app_core.hpp"

namespace fw {

namespace detail {

AsyncRuntime::AsyncRuntime(size_t workers) {
  // Counted before they start: end() must never take a worker that has not started for one
  // that has ended.
  running_workers_ = workers;
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker(); });
}

AsyncRuntime::~AsyncRuntime() {
  (void)end(std::chrono::milliseconds::max());
}

void AsyncRuntime::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // A dropped task is destroyed as this returns, outside the lock: a closure may hold what takes
  // a lock of its own.
  if (stopping_) return;
  queue_.push_back(std::move(task));
  lock.unlock();
  cv_.notify_one();
}

bool AsyncRuntime::end(std::chrono::milliseconds patience) {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> ended;
  bool all_ended;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    auto none_running = [this] { return running_workers_ == 0; };
    if (patience == std::chrono::milliseconds::max()) {
      workers_ended_.wait(lock, none_running);
      all_ended = true;
    } else {
      all_ended = workers_ended_.wait_for(lock, patience, none_running);
    }
    if (all_ended) ended.swap(threads_);
  }
  dropped.clear();
  // Each has left worker(); joining only waits for its thread to finish returning.
  for (auto& t : ended) t.join();
  return all_ended;
}

void AsyncRuntime::worker() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        --running_workers_;
        workers_ended_.notify_all();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failing task must not take the worker (and the process) with it.
    }
    // What the task captured goes before the worker takes the lock again.
    task = nullptr;
  }
}

AsyncRuntime& shared_runtime() {
  // Tasks block on the network and on child processes, so a few more workers than cores. Never
  // destroyed: end_async_runtime ends its workers at the end of the process.
  static AsyncRuntime* runtime =
      new AsyncRuntime(std::max<size_t>(8, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace detail

bool end_async_runtime(std::chrono::milliseconds patience) { return detail::shared_runtime().end(patience); }

}  // namespace fw
