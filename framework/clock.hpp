// Injectable time: timed behaviour takes its clock and its sleep from here, so tests can
// run hours of schedule in milliseconds.
#pragma once

#include <chrono>
#include <memory>

namespace harvelo::fw {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;

  virtual ~Clock() = default;
  // Monotonic time. The system implementation counts time spent suspended (CLOCK_BOOTTIME),
  // so a gap after a resume is visible.
  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;

  // The process-wide clock; tests may replace it before the code under test runs.
  static std::shared_ptr<Clock> system();
};

// A clock that only moves when told; sleep_for advances it at once.
class ManualClock final : public Clock {
 public:
  ManualClock();  // starts at time point zero
  time_point now() override;
  void sleep_for(duration d) override;
  void advance(duration d);
  void set(time_point t);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace harvelo::fw
