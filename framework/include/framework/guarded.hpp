// Guarded<T>: a value behind a mutex that remembers when an exception escaped while the lock was
// held. Such a lock is "broken" from then on: the data may be half-updated, so callers are told and
// take their fallback path. Thread-safe; lock() blocks while another thread holds the lock.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace fw {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (!owner_) return;
      // Unwinding through a held lock means the guarded value may be inconsistent.
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      owner_->mutex_.unlock();
    }
    // True when an earlier holder left by an exception; the value is then not to be trusted.
    bool broken() const { return owner_->broken_.load(); }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
      owner_->mutex_.lock();
    }
    Guarded* owner_;
    int exceptions_;
  };

  Lock lock() { return Lock(this); }
  bool is_broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace fw
