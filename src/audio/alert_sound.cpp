#include <system_error>

#include "framework/log.hpp"
#include "src/audio/audio.hpp"
#include "src/log_targets.hpp"

namespace harvelo {
namespace audio {

fw::Status play_two_tone(AudioOutput& output) {
  static const std::vector<float> chime = chime_samples();
  return output.play(chime);
}

void audio_worker(RequestReceiver receiver, const OutputFactory& make_output) {
  std::unique_ptr<AudioOutput> output = make_output();
  if (fw::Status opened = output->open(); !opened) {
    log::warn(targets::audio, "[audio worker] OutputStream::try_default failed: {}", opened.error().text);
    output.reset();
    while (receiver.recv()) {
    }
    return;
  }
  log::info(targets::audio, "[audio worker] OutputStream initialized");

  while (receiver.recv()) {
    if (fw::Status played = play_two_tone(*output); !played) {
      log::warn(targets::audio, "[audio worker] play_two_tone failed: {}", played.error().text);
    }
  }
  log::info(targets::audio, "[audio worker] shutting down");
  output.reset();
  // The receiving end goes with this frame.
}

AlertSound::AlertSound(Options options) : options_(std::move(options)) {}

bool AlertSound::accept() {
  // std::mutex has no poisoned state: a holder that ends abnormally unwinds through the guard,
  // so the stored instant is always usable.
  std::lock_guard lock(throttle_mutex_);
  const fw::Clock::time_point now = options_.clock->now();
  if (!last_play_at_) {
    // Created one minute in the past so that the first request is accepted. The clock's signed
    // representation keeps this valid even when the clock has run for less than a minute.
    last_play_at_ = now - std::chrono::seconds(60);
  }
  const auto elapsed = *last_play_at_ > now ? fw::Clock::duration::zero() : now - *last_play_at_;
  if (elapsed < kThrottleWindow) return false;
  last_play_at_ = now;
  return true;
}

void AlertSound::spawn_audio_worker() {
  auto [sender, receiver] = make_request_channel();
  // std::function needs a copyable callable; the shared holder keeps the receiver move-only.
  auto held = std::make_shared<RequestReceiver>(std::move(receiver));
  OutputFactory make_output = options_.make_output;
  const int rc = options_.start_thread([held, make_output]() mutable {
    RequestReceiver rx = std::move(*held);
    held.reset();
    audio_worker(std::move(rx), make_output);
  });
  held.reset();
  if (rc != 0) {
    log::warn(targets::audio, "[audio] failed to spawn worker thread: {}", std::system_category().message(rc));
    return;  // the sender is released here; audio_sender_ stays empty for good
  }
  log::info(targets::audio, "[audio] worker thread spawned");
  audio_sender_.emplace(std::move(sender));
}

AlertSound::Outcome AlertSound::request() {
  if (!accept()) return Outcome::kDropped;
  std::call_once(spawn_once_, [this] { spawn_audio_worker(); });
  if (!audio_sender_) return Outcome::kNoWorker;
  if (fw::Status sent = audio_sender_->send(); !sent) {
    log::warn(targets::audio, "[audio] worker channel closed, dropping play request: {}", sent.error().text);
    return Outcome::kChannelClosed;
  }
  return Outcome::kSent;
}

}  // namespace audio

void play_alert_sound() {
  // Never destroyed: the channel stays open and the audio thread lives until the process ends.
  static audio::AlertSound* const instance = new audio::AlertSound(
      audio::AlertSound::Options{fw::Clock::system(), &audio::make_default_output, &audio::start_worker_thread});
  try {
    instance->request();
  } catch (...) {
    // The command never fails; a request lost to an allocation failure is only a missed chime.
  }
}

}  // namespace harvelo
