#include "server/attempt_threads.hpp"

#include <algorithm>
#include <exception>

namespace doravik_desktop_lib::server {

AttemptThreads::~AttemptThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::vector<std::thread> AttemptThreads::take_finished() {
  std::vector<std::thread> out;
  for (std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
  return out;
}

bool AttemptThreads::start(std::function<void()> fn) {
  std::vector<std::thread> finished;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    finished = take_finished();
    // Counted before the thread exists, so that it can never report its end first.
    ++running_;
    try {
      threads_.emplace_back([this, fn = std::move(fn)]() mutable {
        fn();
        {
          std::lock_guard lock(mutex_);
          --running_;
          finished_.push_back(std::this_thread::get_id());
          ended_.notify_all();
        }
        // Nothing of this object is touched from here on: what the attempt captured may hold
        // the last handle on the application, and releasing it then destroys this object on
        // this very thread (the destructor lets the thread go).
        fn = nullptr;
      });
    } catch (...) {
      --running_;
      failure = std::current_exception();
    }
  }
  // Outside the lock: each has already reported its end and only returns. Joined also when the
  // new thread failed, as a joinable thread must never be destroyed.
  for (auto& t : finished) t.join();
  if (failure) std::rethrow_exception(failure);
  return true;
}

bool AttemptThreads::close_and_join(std::chrono::milliseconds patience) {
  std::vector<std::thread> threads;
  bool all_ended;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    all_ended = ended_.wait_for(lock, patience, [this] { return running_ == 0; });
    if (all_ended) {
      threads.swap(threads_);
      finished_.clear();
    }
  }
  for (auto& t : threads) t.join();
  return all_ended;
}

}  // namespace doravik_desktop_lib::server
