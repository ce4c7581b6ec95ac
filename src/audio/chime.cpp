/*
 * Builds the chime from 48 kHz sine samples. Tone 1 fades in over its first 96 samples, tone 2
 * starts at full amplitude, and chime_samples appends tone 2 to tone 1, giving 1920 + 3600 = 5520
 * samples.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/audio/audio.hpp"

namespace harvelo::audio {
namespace {

double sine_sample(double frequency, std::size_t n) {
  return std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / kSampleRate);
}

}  // namespace

std::vector<float> tone1_samples() {
  std::vector<float> samples(kTone1Samples);
  for (std::size_t n = 0; n < kTone1Samples; ++n) {
    // The fade-in gain is linear and capped at 1. At n = 48 it is 0.5, and from n = 96 on it is 1.
    const double gain = std::min(static_cast<double>(n) / static_cast<double>(kTone1FadeSamples), 1.0);
    samples[n] = static_cast<float>(kTone1Amplitude * gain * sine_sample(kTone1Frequency, n));
  }
  return samples;
}

std::vector<float> tone2_samples() {
  std::vector<float> samples(kTone2Samples);
  // Tone 2 restarts its phase at sample 0 instead of carrying on from tone 1.
  for (std::size_t m = 0; m < kTone2Samples; ++m) {
    samples[m] = static_cast<float>(kTone2Amplitude * sine_sample(kTone2Frequency, m));
  }
  return samples;
}

std::vector<float> chime_samples() {
  std::vector<float> samples = tone1_samples();
  const std::vector<float> second = tone2_samples();
  samples.insert(samples.end(), second.begin(), second.end());
  return samples;
}

}  // namespace harvelo::audio
