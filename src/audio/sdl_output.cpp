// The audio output over SDL2: one device opened at 48 kHz mono float32 (SDL converts to the
// device's own format), kept open between chimes and paused while idle.
#include <SDL.h>

#include <chrono>
#include <thread>

#include "src/audio/audio.hpp"

namespace harvelo::audio {
namespace {

constexpr Uint16 kDeviceBufferSamples = 1024;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// What the sound server keeps queued beyond SDL's own buffer.
constexpr auto kDrainMargin = std::chrono::milliseconds(30);

fw::Error sdl_error() {
  return fw::make_error(SDL_GetError());
}

class SdlOutput final : public AudioOutput {
 public:
  SdlOutput() = default;
  SdlOutput(const SdlOutput&) = delete;
  SdlOutput& operator=(const SdlOutput&) = delete;

  ~SdlOutput() override {
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    if (initialised_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // SDL keeps its error text per thread and frees it only on threads it created itself.
    SDL_TLSCleanup();
  }

  fw::Status open() override {
    // SDL would otherwise take over SIGINT and SIGTERM for its event queue.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return sdl_error();
    initialised_ = true;

    SDL_AudioSpec desired{};
    desired.freq = kSampleRate;
    desired.format = AUDIO_F32SYS;
    desired.channels = 1;
    desired.samples = kDeviceBufferSamples;
    desired.callback = nullptr;  // queued audio
    SDL_AudioSpec obtained{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, 0);
    if (device_ == 0) return sdl_error();

    const int freq = obtained.freq > 0 ? obtained.freq : kSampleRate;
    const int samples = obtained.samples > 0 ? obtained.samples : kDeviceBufferSamples;
    device_buffer_ = std::chrono::microseconds(static_cast<long long>(samples) * 1000000 / freq);
    return {};
  }

  fw::Status play(std::span<const float> samples) override {
    const auto bytes = static_cast<Uint32>(samples.size_bytes());
    if (SDL_QueueAudio(device_, samples.data(), bytes) != 0) return sdl_error();
    SDL_PauseAudioDevice(device_, 0);

    const auto length = std::chrono::microseconds(static_cast<long long>(samples.size()) * 1000000 / kSampleRate);
    const auto deadline = std::chrono::steady_clock::now() + length + std::chrono::seconds(2);
    while (SDL_GetQueuedAudioSize(device_) > 0) {
      if (SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED || std::chrono::steady_clock::now() > deadline) {
        SDL_ClearQueuedAudio(device_);
        SDL_PauseAudioDevice(device_, 1);
        return fw::make_error("audio device stopped playing");
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    // An empty queue means SDL has taken the last samples into the device's buffer, not that they
    // have been heard; pausing now would cut off the end of the second tone.
    std::this_thread::sleep_for(2 * device_buffer_ + kDrainMargin);
    SDL_PauseAudioDevice(device_, 1);
    return {};
  }

 private:
  bool initialised_ = false;
  SDL_AudioDeviceID device_ = 0;
  std::chrono::microseconds device_buffer_{0};
};

}  // namespace

std::unique_ptr<AudioOutput> make_default_output() {
  return std::make_unique<SdlOutput>();
}

}  // namespace harvelo::audio
