// With no usable audio driver the worker logs SDL's own error once and drops every request.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/audio/test_support.hpp"

namespace harvelo::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr std::string_view kPrefix = "[audio worker] OutputStream::try_default failed: ";

// SDL's error text for this environment, as seen from a thread of our own.
std::string sdl_open_error() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  std::string text;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  } else {
    text = SDL_GetError();
  }
  SDL_TLSCleanup();
  return text;
}

class MissingDevice : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "nonexistent", 1); }
};

TEST_F(MissingDevice, WorkerWarnsOnceWithSdlsTextAndDrainsRequests) {
  const std::string sdl_text = sdl_open_error();
  ASSERT_FALSE(sdl_text.empty());
  log::Capture capture;
  auto clock = std::make_shared<fw::ManualClock>();
  testing::ThreadWatch watch;
  {
    AlertSound sound({clock, &make_default_output, watch.starter()});
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sound.request(), AlertSound::Outcome::kSent);
      clock->advance(200ms);
    }
  }
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));
  // The two lines come from different threads, in either order.
  EXPECT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.count(log::Level::Info, "[audio] worker thread spawned"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, std::string(kPrefix) + sdl_text), 1u);
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "app_lib::audio");
}

TEST_F(MissingDevice, PlayAlertSoundReturnsNormally) {
  log::Capture capture;
  play_alert_sound();
  play_alert_sound();  // within 200 ms of the first: dropped
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += r.message.starts_with(kPrefix) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return warnings() == 1; }));
  std::this_thread::sleep_for(250ms);
  play_alert_sound();  // accepted, taken and dropped by the draining thread
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(capture.count(log::Level::Info, "[audio worker] OutputStream initialized"), 0u);
  EXPECT_EQ(capture.count(log::Level::Info, "[audio] worker thread spawned"), 1u);
  EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
}  // namespace harvelo::audio
