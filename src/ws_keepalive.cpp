#include "src/ws_keepalive.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "framework/log.hpp"

namespace harvelo {
namespace {

using std::chrono::seconds;

constexpr seconds kStartDelay{5};
constexpr seconds kPeriod{30};
constexpr long long kResumeThresholdSeconds = 90;

}  // namespace

void keepalive_loop(fw::AppHandle app, RunningFlag running, fw::Clock& clock) {
  auto previous = clock.now();
  clock.sleep_for(kStartDelay);
  while (running->load()) {
    clock.sleep_for(kPeriod);
    const auto now = clock.now();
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

}  // namespace harvelo
