// The native alert chime: `play_alert_sound` throttles requests to one per 200 ms and hands each
// accepted one to the thread "harvelo-audio", which plays a short two-tone chime on the default
// audio output. Log lines go to the target "app_lib::audio".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "framework/clock.hpp"
#include "framework/result.hpp"

namespace harvelo {

// Body of the command `play_alert_sound`. Never fails and never blocks on the device; the
// dispatcher answers the page with null.
void play_alert_sound();

namespace audio {

inline constexpr int kSampleRate = 48000;
inline constexpr std::size_t kTone1Samples = 1920;    // 40 ms at 1800 Hz
inline constexpr std::size_t kTone1FadeSamples = 96;  // 2 ms linear fade-in
inline constexpr std::size_t kTone2Samples = 3600;    // 75 ms at 1200 Hz
inline constexpr double kTone1Frequency = 1800.0;
inline constexpr double kTone2Frequency = 1200.0;
inline constexpr double kTone1Amplitude = 0.18;
inline constexpr double kTone2Amplitude = 0.12;
inline constexpr std::chrono::milliseconds kThrottleWindow{200};
inline constexpr std::size_t kWorkerStackSize = 262144;
inline constexpr const char* kWorkerThreadName = "harvelo-audio";

// 48 kHz mono samples of each tone, and of the whole chime (tone 1 immediately followed by tone 2).
std::vector<float> tone1_samples();
std::vector<float> tone2_samples();
std::vector<float> chime_samples();

// The audio output the worker plays through. One instance lives on the audio thread.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Opens the system's default output device; the error text is the output library's own.
  virtual fw::Status open() = 0;
  // Plays 48 kHz mono samples and returns once they have been heard in full.
  virtual fw::Status play(std::span<const float> samples) = 0;
};

using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// The SDL2 output on the system's default device.
std::unique_ptr<AudioOutput> make_default_output();

// Starts a detached thread running `body`; returns 0 or the error number of the failure.
using ThreadStarter = std::function<int(std::function<void()> body)>;

// The real starter: a detached pthread named "harvelo-audio" with a 262,144-byte stack.
int start_worker_thread(std::function<void()> body);

namespace detail {
struct ChannelState;
}

// Sending end of the request channel. Requests carry no data; the channel is unbounded, so a send
// never blocks. Releasing the sender closes the channel.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<detail::ChannelState> state);
  RequestSender(RequestSender&& other) noexcept = default;
  RequestSender& operator=(RequestSender&& other) noexcept;
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender();

  // Fails with "sending on a closed channel" once the receiving end is gone.
  fw::Status send();

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

// Receiving end of the request channel.
class RequestReceiver {
 public:
  explicit RequestReceiver(std::shared_ptr<detail::ChannelState> state);
  RequestReceiver(RequestReceiver&& other) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&& other) noexcept;
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver();

  // Blocks for the next request; false once the sender is gone and no request is left.
  bool recv();

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<RequestSender, RequestReceiver> make_request_channel();

// Plays tone 1 then tone 2 and returns once both have been heard.
fw::Status play_two_tone(AudioOutput& output);

// Body of the thread "harvelo-audio": opens the output once, then plays one chime per request
// until the channel closes. When the device cannot be opened, requests are taken and dropped.
void audio_worker(RequestReceiver receiver, const OutputFactory& make_output);

// Throttle state, request sender and worker start-up of the alert sound. The process-wide
// instance serves `play_alert_sound`; tests build their own with a clock, output and thread starter
// of their choosing.
class AlertSound {
 public:
  struct Options {
    std::shared_ptr<fw::Clock> clock;
    OutputFactory make_output;
    ThreadStarter start_thread;
  };

  enum class Outcome {
    kDropped,        // within 200 ms of the last accepted request
    kSent,           // handed to the audio thread
    kNoWorker,       // accepted, but the audio thread could not be created
    kChannelClosed,  // accepted, but the audio thread has ended
  };

  explicit AlertSound(Options options);
  AlertSound(const AlertSound&) = delete;
  AlertSound& operator=(const AlertSound&) = delete;

  Outcome request();

 private:
  bool accept();
  void spawn_audio_worker();

  Options options_;
  std::mutex throttle_mutex_;
  std::optional<fw::Clock::time_point> last_play_at_;  // guarded by throttle_mutex_
  std::once_flag spawn_once_;
  std::optional<RequestSender> audio_sender_;  // written once, inside spawn_once_
};

}  // namespace audio
}  // namespace harvelo
