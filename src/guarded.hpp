// A value behind a mutex of its own that remembers when a holder left its critical section
// abnormally (by an exception). Such a lock is "broken": every later lock still obtains it
// and the value, together with the mark, which is never cleared.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace harvelo {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->broken_ = true;
    }
    bool broken() const { return g_->broken_; }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }
    // Releases the mutex early; the lock must not be used afterwards.
    void unlock() { lock_.unlock(); }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  T value_{};
  bool broken_ = false;  // written and read only under mutex_
};

}  // namespace harvelo
