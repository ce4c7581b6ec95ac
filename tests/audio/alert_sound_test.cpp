/*
 * Tests AlertSound: its request channel, its 200 ms throttle, and the worker thread that opens the
 * output once and plays the chime for each sent request. Each test drives time with a ManualClock
 * and plays into a FakeDevice whose counters it reads under the device mutex. The worker is
 * started through a ThreadWatch starter, or through a lambda that fails or discards the body.
 * Leaving the AlertSound's scope shuts the worker down, and the tests wait for ThreadWatch's ended
 * count before checking shutdown lines and device counts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "tests/audio/test_support.hpp"

namespace harvelo::audio {
namespace {

using namespace std::chrono_literals;
using testing::count_messages;
using testing::eventually;
using testing::FakeDevice;
using testing::ThreadWatch;
using Outcome = AlertSound::Outcome;

// The only log lines a healthy worker writes, matched exactly against the captured records.
constexpr std::string_view kSpawned = "[audio] worker thread spawned";
constexpr std::string_view kInitialized = "[audio worker] OutputStream initialized";
constexpr std::string_view kShuttingDown = "[audio worker] shutting down";
constexpr std::string_view kChannelClosed =
    "[audio] worker channel closed, dropping play request: sending on a closed channel";

}  // namespace

// Readable names in failure messages.
void PrintTo(AlertSound::Outcome outcome, std::ostream* os) {
  switch (outcome) {
    case AlertSound::Outcome::kDropped: *os << "Dropped"; return;
    case AlertSound::Outcome::kSent: *os << "Sent"; return;
    case AlertSound::Outcome::kNoWorker: *os << "NoWorker"; return;
    case AlertSound::Outcome::kChannelClosed: *os << "ChannelClosed"; return;
  }
}

namespace {

// Turns an offset from the clock's epoch into a time_point, so cases can set absolute readings
// such as 0 s, 5 s or 36 h.
fw::Clock::time_point at(fw::Clock::duration d) {
  return fw::Clock::time_point(d);
}

// --- request channel --------------------------------------------------------------------------

TEST(RequestChannel, DeliversEveryRequestThenReportsTheClose) {
  auto [sender, receiver] = make_request_channel();
  ASSERT_TRUE(sender.send().ok());
  ASSERT_TRUE(sender.send().ok());
  { RequestSender gone = std::move(sender); }
  // Destroying the only sender closes the channel, yet both queued requests are still delivered
  // before recv() reports the close with false.
  EXPECT_TRUE(receiver.recv());
  EXPECT_TRUE(receiver.recv());
  EXPECT_FALSE(receiver.recv());
}

TEST(RequestChannel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_request_channel();
  { RequestReceiver gone = std::move(receiver); }
  const fw::Status sent = sender.send();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text, "sending on a closed channel");
}

TEST(RequestChannel, ReceiverWaitsForARequestFromAnotherThread) {
  auto [sender, receiver] = make_request_channel();
  // recv() blocks on the other thread until the send below arrives; kPatience keeps a hang from
  // stalling the suite.
  auto got = std::async(std::launch::async, [rx = std::move(receiver)]() mutable { return rx.recv(); });
  ASSERT_TRUE(sender.send().ok());
  ASSERT_EQ(got.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

// --- throttle ---------------------------------------------------------------------------------

struct ThrottleCase {
  const char* name;
  fw::Clock::duration start;
  std::vector<std::chrono::milliseconds> offsets;  // call times relative to start
  std::vector<Outcome> expected;
};

void PrintTo(const ThrottleCase& c, std::ostream* os) {
  *os << c.name;
}

class Throttle : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(Throttle, AcceptsAtMostOneRequestPer200Ms) {
  const ThrottleCase& c = GetParam();
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  ThreadWatch watch;
  {
    AlertSound sound({clock, testing::fake_factory(device), watch.starter()});
    std::vector<Outcome> outcomes;
    for (auto offset : c.offsets) {
      // Each call sets an absolute time rather than advancing, so a negative offset can put the
      // clock behind the last accepted request.
      clock->set(at(c.start + offset));
      outcomes.push_back(sound.request());
    }
    EXPECT_EQ(outcomes, c.expected);
    const auto accepted = static_cast<int>(std::count(c.expected.begin(), c.expected.end(), Outcome::kSent));
    // Waits inside the scope so every accepted chime has played before destruction shuts the
    // worker down.
    EXPECT_TRUE(eventually([&] { return device->read([&] { return device->plays_finished; }) == accepted; }));
  }
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));
  EXPECT_EQ(device->read([&] { return device->plays_finished; }),
            static_cast<int>(std::count(c.expected.begin(), c.expected.end(), Outcome::kSent)));
  // Dropped requests write nothing: the log holds only the worker's own life cycle.
  for (const auto& r : capture.records()) {
    EXPECT_TRUE(r.message == kSpawned || r.message == kInitialized || r.message == kShuttingDown) << r.message;
  }
  EXPECT_EQ(*watch.started, 1);
}

// At 0 and 150 ms the second request is dropped. 199 ms is dropped but 200 ms passes, so the
// window is at least 200 ms. In DroppedCallsDoNotMoveTheWindow, 210 ms is measured from 0, not
// from 150. In the last case the clock reads 10 s, then 5 s (behind, counted as no time), then
// 10.1 s and 10.2 s, so only the first and last are sent.
INSTANTIATE_TEST_SUITE_P(
    Table, Throttle,
    ::testing::Values(
        ThrottleCase{"SecondWithin150MsDropped", 0s, {0ms, 150ms}, {Outcome::kSent, Outcome::kDropped}},
        ThrottleCase{"Exactly200MsApartBothAccepted", 0s, {0ms, 200ms}, {Outcome::kSent, Outcome::kSent}},
        ThrottleCase{
            "JustUnder200MsDropped", 0s, {0ms, 199ms, 200ms}, {Outcome::kSent, Outcome::kDropped, Outcome::kSent}},
        ThrottleCase{"DroppedCallsDoNotMoveTheWindow",
                     0s,
                     {0ms, 150ms, 210ms},
                     {Outcome::kSent, Outcome::kDropped, Outcome::kSent}},
        ThrottleCase{"FirstAcceptedWhenClockReadsUnderAMinute", 5s, {0ms}, {Outcome::kSent}},
        ThrottleCase{"FirstAcceptedWhenClockReadsZero", 0s, {0ms, 1ms}, {Outcome::kSent, Outcome::kDropped}},
        ThrottleCase{"FirstAcceptedLongAfterBoot",
                     36h,
                     {0ms, 100ms, 300ms},
                     {Outcome::kSent, Outcome::kDropped, Outcome::kSent}},
        ThrottleCase{"ClockBehindLastAcceptedCountsAsNoTime",
                     10s,
                     {0ms, -5000ms, 100ms, 200ms},
                     {Outcome::kSent, Outcome::kDropped, Outcome::kDropped, Outcome::kSent}}),
    [](const ::testing::TestParamInfo<ThrottleCase>& param_info) { return std::string(param_info.param.name); });

// --- worker start-up and serving ----------------------------------------------------------------

TEST(AlertSoundWorker, FirstRequestStartsTheNamedThreadAndPlaysTheChime) {
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  ThreadWatch watch;
  {
    AlertSound sound({clock, testing::fake_factory(device), watch.starter()});
    EXPECT_EQ(sound.request(), Outcome::kSent);
    ASSERT_TRUE(eventually([&] { return device->read([&] { return device->plays_finished; }) == 1; }));
    // A request alone starts the worker: spawned and initialized are each logged once, and no
    // shutdown line appears while the AlertSound lives.
    EXPECT_EQ(count_messages(capture, kSpawned), 1u);
    EXPECT_EQ(count_messages(capture, kInitialized), 1u);
    EXPECT_EQ(count_messages(capture, kShuttingDown), 0u);
  }
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));
  EXPECT_EQ(count_messages(capture, kShuttingDown), 1u);

  std::lock_guard lock(device->mutex);
  // FakeOutput::open records the name and stack size of the thread it runs on, so these checks
  // show how the worker thread was created.
  EXPECT_EQ(device->thread_name, "harvelo-audio");
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(device->stack_size, 262144u);  // ThreadSanitizer adds room of its own to every stack
#else
  EXPECT_EQ(device->stack_size, 262144u);
#endif
  EXPECT_EQ(device->opens, 1);
  EXPECT_EQ(device->destroyed, 1);
  ASSERT_EQ(device->played.size(), 1u);
  EXPECT_EQ(device->played[0], chime_samples());
  for (const auto& r : capture.records()) {
    // Every line, the shutdown line included, goes to the audio target at Info.
    EXPECT_EQ(r.target, "app_lib::audio");
    EXPECT_EQ(r.level, log::Level::Info) << r.message;
  }
}

TEST(AlertSoundWorker, RequestsDuringAChimeWaitAndPlayOneAfterAnother) {
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  // With the gate closed, FakeOutput::play blocks, holding the first chime mid-play.
  device->gate_open = false;
  ThreadWatch watch;
  {
    AlertSound sound({clock, testing::fake_factory(device), watch.starter()});
    EXPECT_EQ(sound.request(), Outcome::kSent);
    ASSERT_TRUE(eventually([&] { return device->read([&] { return device->plays_started; }) == 1; }));
    // Each later request comes 200 ms after the previous accepted one, the smallest gap the
    // throttle accepts.
    clock->advance(200ms);
    EXPECT_EQ(sound.request(), Outcome::kSent);
    clock->advance(200ms);
    EXPECT_EQ(sound.request(), Outcome::kSent);
    // The first chime is still playing, so the others wait in the channel.
    EXPECT_EQ(device->read([&] { return device->plays_started; }), 1);
    device->open_gate();
    ASSERT_TRUE(eventually([&] { return device->read([&] { return device->plays_finished; }) == 3; }));
  }
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));
  std::lock_guard lock(device->mutex);
  // A max_active of 1 shows the chimes never overlapped: the worker played them one after another
  // on a single opened output.
  EXPECT_EQ(device->max_active, 1);
  EXPECT_EQ(device->plays_started, 3);
  EXPECT_EQ(device->opens, 1);  // opened once, not per chime
}

TEST(AlertSoundWorker, FailedChimeIsLoggedAndTheNextRequestStillPlays) {
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  // The first play fails with this text and the second plays normally; the failed play is not
  // stored in played, hence the size of 1 below.
  device->play_errors = {"sink could not be created", ""};
  ThreadWatch watch;
  {
    AlertSound sound({clock, testing::fake_factory(device), watch.starter()});
    EXPECT_EQ(sound.request(), Outcome::kSent);
    clock->advance(250ms);
    EXPECT_EQ(sound.request(), Outcome::kSent);
    ASSERT_TRUE(eventually([&] { return device->read([&] { return device->plays_finished; }) == 2; }));
  }
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));
  EXPECT_EQ(capture.count(log::Level::Warn, "[audio worker] play_two_tone failed: sink could not be created"), 1u);
  EXPECT_EQ(device->read([&] { return device->played.size(); }), 1u);
  EXPECT_EQ(count_messages(capture, kShuttingDown), 1u);
}

TEST(AlertSoundWorker, DeviceThatFailsToOpenDrainsRequestsSilently) {
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  // Every open fails; the worker tries once and then keeps taking requests without playing them.
  device->open_error = "no default output device";
  ThreadWatch watch;
  {
    AlertSound sound({clock, testing::fake_factory(device), watch.starter()});
    for (int i = 0; i < 4; ++i) {
      // Requests are still sent, because the channel stays open while the thread drains it; 300 ms
      // apart clears the throttle.
      EXPECT_EQ(sound.request(), Outcome::kSent) << "request " << i;
      clock->advance(300ms);
    }
    ASSERT_TRUE(eventually([&] { return device->read([&] { return device->opens; }) == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));
  EXPECT_EQ(
      capture.count(log::Level::Warn, "[audio worker] OutputStream::try_default failed: no default output device"), 1u);
  std::lock_guard lock(device->mutex);
  EXPECT_EQ(device->opens, 1);  // never tried again
  EXPECT_EQ(device->plays_started, 0);
  // A draining thread ends without a line.
  EXPECT_EQ(count_messages(capture, kSpawned), 1u);
  // Only the spawned line and the open warning: no initialized line and no shutdown line.
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST(AlertSoundWorker, ThreadCreationFailureIsLoggedOnceAndNeverRetried) {
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  int attempts = 0;
  // A starter that runs nothing and returns EAGAIN as its error code.
  AlertSound sound({clock, testing::fake_factory(device), [&](std::function<void()>) {
                      ++attempts;
                      return EAGAIN;
                    }});
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock->advance(200ms);
    // Calls at 0, 200 and 400 ms each pass the throttle and each report kNoWorker, yet the starter
    // ran only for the first.
    EXPECT_EQ(sound.request(), Outcome::kNoWorker) << "request " << i;
  }
  // 500 ms is only 100 ms after the kNoWorker call at 400 ms, so a kNoWorker result also moves the
  // throttle window.
  clock->advance(100ms);
  EXPECT_EQ(sound.request(), Outcome::kDropped);  // the throttle still applies before anything else
  EXPECT_EQ(attempts, 1);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "app_lib::audio");
  // The warning carries strerror's text for the code the starter returned.
  EXPECT_EQ(records[0].message, std::string("[audio] failed to spawn worker thread: ") + std::strerror(EAGAIN));
  EXPECT_EQ(device->read([&] { return device->opens; }), 0);
}

TEST(AlertSoundWorker, SendToAnEndedThreadWarnsForEachAcceptedRequest) {
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  // The thread "starts" and ends at once, taking the receiving end with it.
  AlertSound sound({clock, testing::fake_factory(device), [](std::function<void()> body) {
                      // Destroying the body at once ends the receiving end, while the start itself
                      // reports success with 0.
                      body = nullptr;
                      return 0;
                    }});
  EXPECT_EQ(sound.request(), Outcome::kChannelClosed);
  clock->advance(100ms);
  // The call at 100 ms is dropped, so a kChannelClosed result moves the window like kSent; the
  // calls at 0 and 200 ms both find the channel closed.
  EXPECT_EQ(sound.request(), Outcome::kDropped);
  clock->advance(100ms);
  EXPECT_EQ(sound.request(), Outcome::kChannelClosed);
  EXPECT_EQ(count_messages(capture, kSpawned), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, kChannelClosed), 2u);
  // Spawned is logged even though the body never ran, plus one warning per closed send.
  EXPECT_EQ(capture.records().size(), 3u);
}

TEST(AlertSoundWorker, ConcurrentFirstCallerWaitsForTheWorkerStart) {
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  auto device = std::make_shared<FakeDevice>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<int> attempts = 0;
  ThreadWatch watch;
  auto real = watch.starter();
  auto sound = std::make_unique<AlertSound>(
      AlertSound::Options{clock, testing::fake_factory(device), [&](std::function<void()> body) {
                            ++attempts;
                            entered.set_value();
                            released.wait();
                            return real(std::move(body));
                          }});

  auto first = std::async(std::launch::async, [&] { return sound->request(); });
  // False only if the first request never reached the starter within kPatience.
  const bool starting = entered.get_future().wait_for(testing::kPatience) == std::future_status::ready;
  std::future<Outcome> second;
  if (starting) {
    // Coming 200 ms later, the second call passes the throttle and reaches the worker start-up.
    clock->advance(200ms);
    second = std::async(std::launch::async, [&] { return sound->request(); });
    // Give the second caller time to reach the start-up; it must wait for it either way.
    std::this_thread::sleep_for(20ms);
  }
  // Released before the ASSERT: if the assertion returned early with the starter still blocked,
  // the destructor of the first std::async future would wait forever.
  release.set_value();
  ASSERT_TRUE(starting);
  EXPECT_EQ(first.get(), Outcome::kSent);
  EXPECT_EQ(second.get(), Outcome::kSent);
  // One start attempt for both callers: the second waited for the first start rather than starting
  // a thread of its own.
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_TRUE(eventually([&] { return device->read([&] { return device->plays_finished; }) == 2; }));
  sound.reset();
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));
  EXPECT_EQ(count_messages(capture, kSpawned), 1u);
}

}  // namespace
}  // namespace harvelo::audio
