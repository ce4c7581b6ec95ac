// Fakes and waiting helpers shared by the audio tests.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/log.hpp"
#include "src/audio/audio.hpp"

namespace harvelo::audio::testing {

// Upper bound for waits on the audio thread, so a broken build fails instead of hanging.
inline constexpr auto kPatience = std::chrono::seconds(10);

// Waits until `done` holds or the patience runs out; returns the final value of `done`.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::size_t count_messages(const log::Capture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) n += (r.message == message) ? 1 : 0;
  return n;
}

// Everything the fake output saw, shared between the test and the audio thread.
struct FakeDevice {
  std::mutex mutex;
  std::condition_variable changed;
  std::string open_error;                // non-empty: open() fails with it
  std::vector<std::string> play_errors;  // consumed one per play, in order; "" plays normally
  bool gate_open = true;                 // play() blocks while false
  int opens = 0;
  int plays_started = 0;
  int plays_finished = 0;
  int active = 0;
  int max_active = 0;
  int destroyed = 0;
  std::vector<std::vector<float>> played;
  std::string thread_name;
  std::size_t stack_size = 0;

  void open_gate() {
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    changed.notify_all();
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

class FakeOutput final : public AudioOutput {
 public:
  explicit FakeOutput(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}
  ~FakeOutput() override {
    std::lock_guard lock(device_->mutex);
    ++device_->destroyed;
  }

  fw::Status open() override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(device_->mutex);
    ++device_->opens;
    device_->thread_name = name;
    device_->stack_size = stack;
    if (!device_->open_error.empty()) return fw::make_error(device_->open_error);
    return {};
  }

  fw::Status play(std::span<const float> samples) override {
    std::unique_lock lock(device_->mutex);
    ++device_->plays_started;
    ++device_->active;
    device_->max_active = std::max(device_->max_active, device_->active);
    device_->changed.notify_all();
    device_->changed.wait(lock, [&] { return device_->gate_open; });
    std::string error;
    if (!device_->play_errors.empty()) {
      error = device_->play_errors.front();
      device_->play_errors.erase(device_->play_errors.begin());
    }
    if (error.empty()) device_->played.emplace_back(samples.begin(), samples.end());
    --device_->active;
    ++device_->plays_finished;
    device_->changed.notify_all();
    if (!error.empty()) return fw::make_error(error);
    return {};
  }

 private:
  std::shared_ptr<FakeDevice> device_;
};

inline OutputFactory fake_factory(const std::shared_ptr<FakeDevice>& device) {
  return [device] { return std::make_unique<FakeOutput>(device); };
}

// Wraps the real thread starter and records when the thread's body has returned.
struct ThreadWatch {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  ThreadStarter starter() const {
    return [started = started, ended = ended](std::function<void()> body) {
      ++*started;
      return start_worker_thread([body = std::move(body), ended]() mutable {
        body();
        body = nullptr;  // releases the receiving end before the end is reported
        ++*ended;
      });
    };
  }
};

}  // namespace harvelo::audio::testing
