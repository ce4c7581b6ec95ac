#include "framework/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "framework/log.hpp"

namespace harvelo::fw {

namespace {
constexpr unsigned kBlockingThreads = 4;
}

Runtime::Runtime(unsigned threads) : threads_(threads) {}
Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(Task<> task) {
  asio::thread_pool* pool = task_pool();
  if (pool == nullptr) return;
  asio::co_spawn(*pool, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("harvelo::runtime", "task ended with a fatal error: {}", ex.what());
    } catch (...) {
      log::error("harvelo::runtime", "task ended with a fatal error");
    }
  });
}

void Runtime::post(std::function<void()> fn) {
  if (asio::thread_pool* pool = task_pool()) asio::post(*pool, std::move(fn));
}

asio::thread_pool* Runtime::task_pool() {
  std::lock_guard lock(pools_mutex_);
  // An application whose calls spawn nothing (most short-lived ones in tests) starts no worker.
  if (!pool_ && !stopping_.load()) pool_ = std::make_unique<asio::thread_pool>(threads_);
  return pool_.get();
}

asio::thread_pool* Runtime::blocking_pool() {
  std::lock_guard lock(pools_mutex_);
  // Most runs make a blocking call late or never: its threads start with the first one.
  if (!blocking_pool_ && !stopping_.load()) blocking_pool_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
  return blocking_pool_.get();
}

void Runtime::shutdown() {
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<asio::thread_pool> blocking;
  {
    std::lock_guard lock(pools_mutex_);
    stopping_.store(true);
    pool = std::move(pool_);
    blocking = std::move(blocking_pool_);
  }
  if (!pool) {
    // Blocking calls come from tasks: without a task pool there is none, but end it all the same.
    if (blocking) {
      blocking->stop();
      blocking->join();
    }
    return;
  }
  pool->stop();
  if (blocking) blocking->stop();
  if (pool->get_executor().running_in_this_thread() ||
      (blocking && blocking->get_executor().running_in_this_thread())) {
    // A worker cannot join itself: leave the stopped pools to the end of the process.
    (void)pool.release();
    (void)blocking.release();
    return;
  }
  pool->join();
  // A blocking call still running ends by its own timeouts; its result is then queued on the
  // stopped task pool, which must therefore outlive it.
  if (blocking) blocking->join();
  // Work left in the blocking pool holds the tasks waiting for it, and destroying it hands them
  // to the task pool to be destroyed in turn: the blocking pool goes first.
  blocking.reset();
  pool.reset();  // may release the last handle of an application: pool_ is already empty
}

Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
    waiters_.push_back(wakeup);
  }
  // unlock() hands the lock straight to the first waiter, so nobody can take it in between;
  // the channel buffers the wake-up if it comes before we start waiting.
  asio::error_code ec;
  (void)co_await wakeup->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return Guard(this);
}

bool AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::shared_ptr<Wakeup> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->try_send(asio::error_code{}, true);
}

}  // namespace harvelo::fw
