// The threads bootstrap attempts run on. They belong to the supervision state, so that the end
// of the process can join them instead of leaving them to run on under the static destructors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace doravik_desktop_lib::server {

// Thread-safe. An attempt may start the next attempt from its own thread.
class AttemptThreads {
 public:
  AttemptThreads() = default;
  AttemptThreads(const AttemptThreads&) = delete;
  AttemptThreads& operator=(const AttemptThreads&) = delete;
  // Joins every thread but the calling one, which is let go: the last handle on the application
  // may be released by an attempt's own thread as it ends, and destroy this there.
  ~AttemptThreads();

  // Runs fn on a new thread and joins the threads whose attempts have ended. False (fn dropped
  // unrun) once closed. Throws std::system_error when no thread can be created.
  bool start(std::function<void()> fn);

  // Refuses new threads from now on and waits up to `patience` for the running ones to end;
  // true when every one has ended and been joined. The attempts end on their own once the exit
  // path has begun (the launch gate is closed and the loop has ended, so nothing they wait for
  // can hold them but a probe's own time-outs). Blocks the caller.
  bool close_and_join(std::chrono::milliseconds patience);

 private:
  // The threads whose attempts have returned, taken out of threads_ for joining (under mutex_).
  std::vector<std::thread> take_finished();

  std::mutex mutex_;
  std::condition_variable ended_;
  bool closed_ = false;
  size_t running_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace doravik_desktop_lib::server
