// The real SDL output path, recorded by SDL's "disk" driver, which writes the device's float
// samples to a file instead of a sound card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/audio/test_support.hpp"

namespace harvelo::audio {
namespace {

using testing::eventually;

std::filesystem::path temp_file(const char* stem) {
  auto path = std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(getpid()) + ".raw");
  std::filesystem::remove(path);
  return path;
}

void use_disk_driver(const std::filesystem::path& file) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
}

std::vector<float> read_samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Sign changes between neighbouring samples; a sine of f Hz over t seconds has about 2·f·t.
int zero_crossings(std::span<const float> samples) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return crossings;
}

double frequency_of(std::span<const float> samples) {
  const double seconds = static_cast<double>(samples.size()) / kSampleRate;
  return zero_crossings(samples) / 2.0 / seconds;
}

// Checks that the recording holds silence, then tone 1 (1800 Hz, 40 ms), then tone 2
// (1200 Hz, 75 ms), then silence.
void expect_chime_recorded(const std::vector<float>& recording) {
  auto loud = [](float s) { return s != 0.0f; };
  const auto first = std::find_if(recording.begin(), recording.end(), loud);
  ASSERT_NE(first, recording.end()) << "nothing but silence in " << recording.size() << " samples";
  ASSERT_NE(first, recording.begin()) << "the recording starts mid-chime";
  const auto last = std::find_if(recording.rbegin(), recording.rend(), loud).base();
  // The chime begins with an exact zero (phase 0, gain 0) and ends on a sounding sample.
  const std::size_t start = static_cast<std::size_t>(first - recording.begin()) - 1;
  const std::size_t end = static_cast<std::size_t>(last - recording.begin());
  ASSERT_EQ(end - start, 5520u) << "chime length in samples (115 ms)";

  const std::span<const float> chime(recording.data() + start, end - start);
  // The louder first tone ends where the quieter second one begins.
  std::size_t boundary = 0;
  for (std::size_t i = 0; i < chime.size(); ++i) {
    if (std::abs(chime[i]) > 0.125f) boundary = i + 1;
  }
  const double tone1_ms = 1000.0 * static_cast<double>(boundary) / kSampleRate;
  EXPECT_NEAR(tone1_ms, 40.0, 40.0 * 0.02);
  EXPECT_NEAR(1000.0 * static_cast<double>(chime.size() - boundary) / kSampleRate, 75.0, 75.0 * 0.02);

  EXPECT_NEAR(frequency_of(chime.subspan(0, 1920)), 1800.0, 1800.0 * 0.02);
  EXPECT_NEAR(frequency_of(chime.subspan(1920)), 1200.0, 1200.0 * 0.02);

  const std::vector<float> expected = chime_samples();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(chime[i], expected[i]) << "sample " << i;
  }
}

TEST(DiskDevice, PlayTwoToneRecordsTheWholeChime) {
  const auto file = temp_file("harvelo-chime");
  use_disk_driver(file);
  {
    auto output = make_default_output();
    const fw::Status opened = output->open();
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    const fw::Status played = play_two_tone(*output);
    ASSERT_TRUE(played.ok()) << played.error().text;
  }
  expect_chime_recorded(read_samples(file));
  std::filesystem::remove(file);
}

// Tells the test when a chime has been played in full, around the real output.
class ReportingOutput final : public AudioOutput {
 public:
  ReportingOutput(std::unique_ptr<AudioOutput> inner, std::shared_ptr<std::atomic<int>> played)
      : inner_(std::move(inner)), played_(std::move(played)) {}
  fw::Status open() override { return inner_->open(); }
  fw::Status play(std::span<const float> samples) override {
    fw::Status status = inner_->play(samples);
    ++*played_;
    return status;
  }

 private:
  std::unique_ptr<AudioOutput> inner_;
  std::shared_ptr<std::atomic<int>> played_;
};

TEST(DiskDevice, RequestIsPlayedByTheAudioThread) {
  const auto file = temp_file("harvelo-request");
  use_disk_driver(file);
  log::Capture capture;
  auto played = std::make_shared<std::atomic<int>>(0);
  testing::ThreadWatch watch;
  {
    AlertSound sound({fw::Clock::system(),
                      [played] { return std::make_unique<ReportingOutput>(make_default_output(), played); },
                      watch.starter()});
    EXPECT_EQ(sound.request(), AlertSound::Outcome::kSent);
    ASSERT_TRUE(eventually([&] { return played->load() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return *watch.ended == 1; }));  // the device is closed by now
  EXPECT_TRUE(capture.contains(log::Level::Info, "[audio worker] OutputStream initialized"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "[audio worker] shutting down"));
  EXPECT_EQ(capture.records().size(), 3u);
  expect_chime_recorded(read_samples(file));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace harvelo::audio
