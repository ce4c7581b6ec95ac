#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "src/ws_keepalive.hpp"
#include "tests/shell/fixture.hpp"

namespace harvelo {
namespace {

using namespace std::chrono_literals;
using Keepalive = testing::ShellFixture;

// A clock whose sleeps advance it by the slept time plus whatever the script adds for that
// sleep (a suspended computer), and which runs a hook after each sleep.
class ScriptedClock final : public fw::Clock {
 public:
  time_point now() override { return now_; }
  void sleep_for(duration d) override {
    now_ += d;
    if (auto it = extra_.find(sleeps_); it != extra_.end()) now_ += it->second;
    if (after_sleep_) after_sleep_(sleeps_);
    ++sleeps_;
  }
  std::map<int, duration> extra_;  // by sleep index: 0 is the start delay, n the wait of pass n
  std::function<void(int)> after_sleep_;
  int sleeps_ = 0;
  time_point now_{std::chrono::hours(5)};
};

struct Pass {
  bool resume;
  bool tick;
};

std::vector<Pass> passes(const std::vector<fw::test::EmittedEvent>& events) {
  std::vector<Pass> out;
  for (const auto& e : events) {
    EXPECT_FALSE(e.target.has_value()) << "keep-alive events go to every window";
    EXPECT_TRUE(e.payload.is_null());
    if (e.event == "app://resume") {
      out.push_back({true, false});
    } else if (e.event == "keepalive-tick") {
      if (!out.empty() && out.back().resume && !out.back().tick)
        out.back().tick = true;
      else
        out.push_back({false, true});
    } else {
      ADD_FAILURE() << "unexpected event " << e.event;
    }
  }
  return out;
}

// Runs the loop on the test thread for `count` passes.
void run_passes(const fw::AppHandle& app, ScriptedClock& clock, int count) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto hook = clock.after_sleep_;
  clock.after_sleep_ = [&, hook](int index) {
    if (hook) hook(index);
    if (index == count) running->store(false);  // the last pass still completes
  };
  keepalive_loop(app, running, clock);
}

TEST_F(Keepalive, GapsDecideResumeBeforeTick) {
  struct Case {
    const char* name;
    std::map<int, fw::Clock::duration> extra;
    std::vector<Pass> expected;
    std::vector<std::string> infos;
  };
  const std::vector<Case> cases = {
      {"first pass at 35 s, no resume", {}, {{false, true}, {false, true}}, {}},
      {"ten minutes asleep in the second wait",
       {{2, 600s}},
       {{false, true}, {true, true}, {false, true}},
       {"[ws_keepalive] resume detected after 630s gap"}},
      {"91 s in the first pass", {{1, 56s}}, {{true, true}}, {"[ws_keepalive] resume detected after 91s gap"}},
      {"asleep during the start delay counts from the start",
       {{0, 100s}},
       {{true, true}},
       {"[ws_keepalive] resume detected after 135s gap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clear_events();
    log::Capture logs;
    ScriptedClock clock;
    clock.extra_ = c.extra;
    run_passes(app(), clock, static_cast<int>(c.expected.size()));
    auto got = passes(backend_->all_events());
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].resume, c.expected[i].resume) << "pass " << i;
      EXPECT_TRUE(got[i].tick) << "pass " << i;
    }
    std::vector<std::string> infos;
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.target, "app_lib::ws_keepalive");
      if (r.level == log::Level::Info) infos.push_back(r.message);
    }
    EXPECT_EQ(infos, c.infos);
  }
}

TEST_F(Keepalive, ThresholdIsOnWholeSeconds) {
  // The first pass's gap is the start delay plus the wait plus what the script adds to it.
  // 90.9 s, 91.0 s and 90.999 s.
  for (auto [extra, resume] : {std::pair{55900ms, false}, std::pair{56000ms, true}, std::pair{55999ms, false}}) {
    backend_->clear_events();
    ScriptedClock clock;
    clock.extra_ = {{1, extra}};
    run_passes(app(), clock, 1);
    auto got = passes(backend_->all_events());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].resume, resume) << (35000ms + extra).count() << " ms";
  }
}

TEST_F(Keepalive, FailedResumeLogsOnlyTheWarningAndStillTicks) {
  ScriptedClock clock;
  clock.extra_ = {{1, 600s}};
  backend_->fail_next("*", "emit", "no web view");
  run_passes(app(), clock, 2);
  EXPECT_TRUE(logs_.contains(log::Level::Warn, "[ws_keepalive] emit app://resume failed: no web view"));
  for (const auto& r : logs_.records()) EXPECT_NE(r.level, log::Level::Info) << r.message;
  auto got = passes(backend_->all_events());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].resume);
  EXPECT_TRUE(got[0].tick);
  EXPECT_FALSE(got[1].resume);  // the long gap is reported once, and this one is measured anew
}

TEST_F(Keepalive, FailedTickIsLoggedAndTheLoopGoesOn) {
  ScriptedClock clock;
  backend_->fail_next("*", "emit", "gone");
  run_passes(app(), clock, 2);
  EXPECT_TRUE(logs_.contains(log::Level::Warn, "[ws_keepalive] emit keepalive-tick failed: gone"));
  EXPECT_EQ(backend_->all_events().size(), 1u);  // the second pass's tick
}

TEST_F(Keepalive, ClearedFlagEndsTheLoopWithoutAFurtherEvent) {
  ScriptedClock clock;
  auto running = std::make_shared<std::atomic<bool>>(true);
  clock.after_sleep_ = [&](int index) {
    if (index == 0) running->store(false);  // cleared during the start delay
  };
  keepalive_loop(app(), running, clock);
  EXPECT_TRUE(backend_->all_events().empty());
  EXPECT_EQ(clock.sleeps_, 1);
}

// The real thread, on a clock whose sleeps wait for the test.
class GatedClock final : public fw::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(m_);
    return now_;
  }
  void sleep_for(duration d) override {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0; });
    --released_;
    --waiting_;
    now_ += d;
  }
  void release() {
    std::lock_guard lock(m_);
    ++released_;
    cv_.notify_all();
  }
  bool waiting() {
    std::lock_guard lock(m_);
    return waiting_ > 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  time_point now_{};
  int waiting_ = 0;
  int released_ = 0;
};

TEST_F(Keepalive, ThreadTicksUntilTheFlagIsCleared) {
  auto clock = std::make_shared<GatedClock>();
  RunningFlag running = start_keepalive(app(), clock);
  ASSERT_TRUE(backend_->pump_until([&] { return clock->waiting(); }));
  clock->release();  // start delay
  ASSERT_TRUE(backend_->pump_until([&] { return clock->waiting(); }));
  clock->release();  // first wait: one pass
  ASSERT_TRUE(backend_->pump_until([&] { return backend_->all_events().size() == 1; }));
  EXPECT_EQ(backend_->all_events()[0].event, "keepalive-tick");
  ASSERT_TRUE(backend_->pump_until([&] { return clock->waiting(); }));  // waiting in the second pass
  running->store(false);
  clock->release();  // the pass under way completes, then the loop reads the flag
  // The thread ends and lets go of its handles: ours is the last one left.
  ASSERT_TRUE(backend_->pump_until([&] { return running.use_count() == 1; }));
  EXPECT_EQ(backend_->all_events().size(), 2u);
}

}  // namespace
}  // namespace harvelo
