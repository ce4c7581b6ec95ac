#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/audio/audio.hpp"

namespace harvelo::audio {
namespace {

double tone1_formula(std::size_t n) {
  return 0.18 * std::min(static_cast<double>(n) / 96.0, 1.0) *
         std::sin(2.0 * std::numbers::pi * 1800.0 * static_cast<double>(n) / 48000.0);
}

double tone2_formula(std::size_t m) {
  return 0.12 * std::sin(2.0 * std::numbers::pi * 1200.0 * static_cast<double>(m) / 48000.0);
}

double peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double best = 0;
  for (std::size_t i = from; i < to; ++i) best = std::max(best, std::abs(static_cast<double>(samples[i])));
  return best;
}

TEST(Chime, ToneLengths) {
  EXPECT_EQ(tone1_samples().size(), 1920u);
  EXPECT_EQ(tone2_samples().size(), 3600u);
  EXPECT_EQ(chime_samples().size(), 5520u);
}

TEST(Chime, Tone1FollowsItsFormula) {
  const auto samples = tone1_samples();
  ASSERT_EQ(samples.size(), 1920u);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    ASSERT_NEAR(samples[n], tone1_formula(n), 1e-6) << "sample " << n;
  }
}

TEST(Chime, Tone2FollowsItsFormula) {
  const auto samples = tone2_samples();
  ASSERT_EQ(samples.size(), 3600u);
  for (std::size_t m = 0; m < samples.size(); ++m) {
    ASSERT_NEAR(samples[m], tone2_formula(m), 1e-6) << "sample " << m;
  }
}

TEST(Chime, FadeInReachesFullAmplitudeAfterTwoMilliseconds) {
  const auto samples = tone1_samples();
  EXPECT_EQ(samples[0], 0.0f);
  // Inside the fade the amplitude stays below the envelope n/96 * 0.18.
  for (std::size_t n = 1; n < 96; ++n) {
    ASSERT_LE(std::abs(samples[n]), 0.18 * static_cast<double>(n) / 96.0 + 1e-7) << "sample " << n;
  }
  EXPECT_LT(peak(samples, 0, 96), 0.18 * 0.99);
  // From 2 ms on the full 0.18 is reached (a crest falls on sample 140).
  EXPECT_NEAR(peak(samples, 96, 1920), 0.18, 1e-6);
  EXPECT_NEAR(samples[48], 0.5 * 0.18 * std::sin(2.0 * std::numbers::pi * 1800.0 * 48 / 48000.0), 1e-6);
}

TEST(Chime, SecondToneHasFullAmplitudeFromItsStartAndNoFadeOut) {
  const auto samples = tone2_samples();
  EXPECT_EQ(samples[0], 0.0f);
  EXPECT_NEAR(samples[10], 0.12, 1e-6);                     // first crest, a quarter period in
  EXPECT_NEAR(peak(samples, 3600 - 40, 3600), 0.12, 1e-6);  // last period still at full amplitude
  const auto first = tone1_samples();
  EXPECT_NEAR(peak(first, 1920 - 27, 1920), 0.18, 2e-3);  // tone 1 also ends without a fade
}

TEST(Chime, SecondToneFollowsTheFirstWithoutGap) {
  const auto chime = chime_samples();
  const auto first = tone1_samples();
  const auto second = tone2_samples();
  ASSERT_EQ(chime.size(), first.size() + second.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), chime.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), chime.begin() + 1920));
  EXPECT_NE(chime[1919], 0.0f);  // tone 1 is still sounding on its last sample
  EXPECT_NE(chime[1921], 0.0f);  // tone 2 sounds from its second sample on
}

}  // namespace
}  // namespace harvelo::audio
