#include <algorithm>

#include "core/app_core.hpp"

namespace fw::detail {

AsyncRuntime::AsyncRuntime(size_t workers) {
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker(); });
}

AsyncRuntime::~AsyncRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void AsyncRuntime::worker() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failing task must not take the worker (and the process) with it.
    }
  }
}

AsyncRuntime& shared_runtime() {
  // Tasks block on the network and on child processes, so a few more workers than cores.
  static AsyncRuntime* runtime =
      new AsyncRuntime(std::max<size_t>(8, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace fw::detail
