// The asynchronous runtime: a small thread pool running C++20 coroutine tasks, with timers
// and an asynchronous mutex whose waiters yield instead of blocking their thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace harvelo::fw {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // The workers start with the first task or function handed to the runtime.
  explicit Runtime(unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a worker thread; the caller does not wait. An exception escaping the task
  // ends that task only; it is logged.
  void spawn(Task<> task);
  // Runs a plain function on a worker thread.
  void post(std::function<void()> fn);
  // Runs `fn`, a call that may block for long (a download), on a thread set apart for such
  // calls, so the tasks go on meanwhile; the calling task resumes with its result.
  template <class R>
  Task<R> blocking(std::function<R()> fn);
  // Stops the workers, joins them and destroys the work that never ran (releasing what it
  // holds). Later spawns are dropped.
  void shutdown();
  // From the start of shutdown() on: a task waiting for something that may never come (the
  // event loop) gives up instead of holding up the join.
  bool stopping() const { return stopping_.load(); }

 private:
  // The task pool, started by the first work handed to it (none from shutdown on).
  asio::thread_pool* task_pool();
  // The pool for blocking calls, started by the first of them (none from shutdown on).
  asio::thread_pool* blocking_pool();

  const unsigned threads_;
  std::atomic<bool> stopping_{false};
  std::mutex pools_mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<asio::thread_pool> blocking_pool_;
};

template <class R>
Task<R> Runtime::blocking(std::function<R()> fn) {
  // co_spawn hands a default-made result to its completion on failure; results need not have one.
  auto wrapped = [fn = std::move(fn)]() -> Task<std::optional<R>> { co_return std::optional<R>(fn()); };
  asio::thread_pool* pool = blocking_pool();
  if (pool == nullptr) throw std::runtime_error("the runtime is shutting down");
  auto running = asio::co_spawn(*pool, std::move(wrapped), asio::use_awaitable);
  std::optional<R> result = co_await std::move(running);
  co_return std::move(*result);
}

// Suspends the calling task for `d` without blocking its thread.
Task<> sleep_for(std::chrono::steady_clock::duration d);

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock without blocking the thread; the guard releases it.
  Task<Guard> lock();
  bool try_lock();
  bool is_locked() const;
  void unlock();

 private:
  mutable std::mutex m_;
  bool locked_ = false;
  using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::deque<std::shared_ptr<Wakeup>> waiters_;
};

}  // namespace harvelo::fw
