#include "src/ws_keepalive.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "framework/log.hpp"
#include "src/log_targets.hpp"

namespace harvelo {
namespace {

using std::chrono::seconds;

constexpr seconds kStartDelay{5};
constexpr seconds kPeriod{30};
// The first pass measures from before the start delay, so it sees a gap of about 35 s. Only a pass
// whose sleep stretched past 90 s counts as a resume, for example one spanning ten minutes of
// system sleep (gap 600).
constexpr long long kResumeThresholdSeconds = 90;

}  // namespace

void keepalive_loop(fw::AppHandle app, RunningFlag running, fw::Clock& clock) {
  auto previous = clock.now();
  clock.sleep_for(kStartDelay);
  while (running->load()) {
    clock.sleep_for(kPeriod);
    const auto now = clock.now();
    // A clock that stepped backwards gives a gap of 0 rather than a negative count, so it never
    // triggers a resume.
    const long long gap = now > previous ? std::chrono::duration_cast<seconds>(now - previous).count() : 0;
    if (gap > kResumeThresholdSeconds) {
      if (auto sent = app.emit("app://resume", nullptr); !sent) {
        log::warn(targets::keepalive, "[ws_keepalive] emit app://resume failed: {}", sent.error().text);
      } else {
        log::info(targets::keepalive, "[ws_keepalive] resume detected after {}s gap", gap);
      }
    }
    if (auto sent = app.emit("keepalive-tick", nullptr); !sent)
      log::warn(targets::keepalive, "[ws_keepalive] emit keepalive-tick failed: {}", sent.error().text);
    previous = now;
  }
}

RunningFlag start_keepalive(const fw::AppHandle& app, std::shared_ptr<fw::Clock> clock) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread([app, running, clock = std::move(clock)]() mutable {
      keepalive_loop(std::move(app), std::move(running), *clock);
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
  return running;
}

// The system clock's time, with sleeps that stop() cuts short.
class JoinableKeepalive::Sleeper final : public fw::Clock {
 public:
  time_point now() override { return system_->now(); }
  void sleep_for(duration d) override {
    std::unique_lock lock(mutex_);
    // stopped_ is never reset, so every sleep after stop() returns at once. A stop() that lands
    // just before this wait still ends it through the predicate.
    woken_.wait_for(lock, d, [&] { return stopped_; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    woken_.notify_all();
  }

 private:
  std::shared_ptr<fw::Clock> system_ = fw::Clock::system();
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopped_ = false;
};

JoinableKeepalive::JoinableKeepalive()
    : clock_(std::make_shared<Sleeper>()), running_(std::make_shared<std::atomic<bool>>(true)) {}

JoinableKeepalive::~JoinableKeepalive() {
  stop();
}

void JoinableKeepalive::start(const fw::AppHandle& app) {
  // Does nothing once a thread exists, or after stop() has left the flag false, so one object
  // starts at most one thread.
  if (thread_.joinable() || !running_->load()) return;
  thread_ = std::thread([app, running = running_, clock = clock_]() mutable {
    keepalive_loop(std::move(app), std::move(running), *clock);
  });
}

void JoinableKeepalive::stop() {
  running_->store(false);
  clock_->stop();
  if (!thread_.joinable()) return;
  // The thread's own handle may be the application's last one, which ends this object with it.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace harvelo
