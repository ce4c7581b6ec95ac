/*
 * Serves time from two sources: the process-wide clock is one shared BootClock that reads
 * CLOCK_BOOTTIME, and ManualClock keeps its time in a mutex-guarded Impl that moves only through
 * advance, set or sleep_for. ManualClock's sleep_for advances the time by exactly d without
 * waiting, so code that sleeps and then reads now sees the full step at once.
 */
#include "framework/clock.hpp"

#include <time.h>

#include <mutex>
#include <thread>

namespace harvelo::fw {
namespace {

class BootClock final : public Clock {
 public:
  time_point now() override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  // A function-local static is built once, even under concurrent first calls, so every caller gets
  // the same instance.
  static const std::shared_ptr<Clock> clock = std::make_shared<BootClock>();
  return clock;
}

struct ManualClock::Impl {
  std::mutex mutex;
  time_point now{};
};

ManualClock::ManualClock() : impl_(std::make_shared<Impl>()) {}

Clock::time_point ManualClock::now() {
  std::lock_guard lock(impl_->mutex);
  return impl_->now;
}

void ManualClock::sleep_for(duration d) {
  advance(d);
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(impl_->mutex);
  impl_->now += d;
}

void ManualClock::set(time_point t) {
  std::lock_guard lock(impl_->mutex);
  impl_->now = t;
}

}  // namespace harvelo::fw
