/*
 * Checks two locking helpers. In the first test, fifty coroutines on a four-thread runtime contend
 * for one AsyncMutex, and shared counters record the most holders ever inside it at once. In the
 * second, a Guarded value keeps its broken mark, and the value written before the exception, after
 * a lock is released by unwinding.
 */
#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "src/guarded.hpp"

namespace harvelo {
namespace {

struct Counters {
  std::atomic<int> inside{0}, max_inside{0}, done{0};
};

// Parameters, not lambda captures: a coroutine lambda's captures die with the temporary closure.
fw::Task<> critical_section(fw::AsyncMutex& mutex, Counters& c) {
  auto guard = co_await mutex.lock();
  int now = ++c.inside;
  c.max_inside = std::max(c.max_inside.load(), now);
  // Suspends while holding the guard, so another worker could enter during the sleep if the mutex
  // let it, and `max_inside` would then reach 2.
  co_await fw::sleep_for(std::chrono::microseconds(100));
  --c.inside;
  ++c.done;
}

TEST(AsyncMutex, WaitersTakeTurnsWithoutOverlap) {
  fw::Runtime runtime(4);
  fw::AsyncMutex mutex;
  Counters c;
  for (int i = 0; i < 50; ++i) runtime.spawn(critical_section(mutex, c));
  while (c.done < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c.max_inside.load(), 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Guarded, BrokenMarkStaysAndValueIsKept) {
  Guarded<int> g(1);
  EXPECT_FALSE(g.lock().broken());
  try {
    auto l = g.lock();
    *l = 2;
    // Thrown while `l` still holds the lock, so unwinding releases it; the test expects that
    // release to mark the value broken without undoing the write of 2.
    throw 0;
  } catch (int) {
  }
  auto l = g.lock();
  EXPECT_TRUE(l.broken());
  EXPECT_EQ(*l, 2);
  // Releasing and taking a fresh lock shows the mark belongs to the value, not to one lock object.
  l.unlock();
  EXPECT_TRUE(g.lock().broken());
}

}  // namespace
}  // namespace harvelo
