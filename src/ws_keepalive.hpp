// Keep-alive ticks and resume detection: a plain thread that sends "keepalive-tick" to every
// window every 30 s and, when far more time than one period passed since its previous pass
// (the computer slept, or the process was held up), first sends "app://resume".
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "framework/app.hpp"
#include "framework/clock.hpp"

namespace harvelo {

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// Starts the detached keep-alive thread and returns the running flag it reads before every
// pass. The clock must keep counting while the computer sleeps (the system clock does).
RunningFlag start_keepalive(const fw::AppHandle& app, std::shared_ptr<fw::Clock> clock = fw::Clock::system());

// The thread's body: returns once it reads the flag false.
void keepalive_loop(fw::AppHandle app, RunningFlag running, fw::Clock& clock);

// The keep-alive of an application that is to be ended completely (a test, a fuzzing harness).
// Managed as the application's state, it makes the setup hook start a joinable keep-alive thread
// instead of the detached one; stop() (or the end of the application) wakes that thread from its
// sleep and joins it. The program itself never registers one.
class JoinableKeepalive {
 public:
  JoinableKeepalive();
  ~JoinableKeepalive();
  JoinableKeepalive(const JoinableKeepalive&) = delete;
  JoinableKeepalive& operator=(const JoinableKeepalive&) = delete;

  void start(const fw::AppHandle& app);
  void stop();

 private:
  class Sleeper;
  std::shared_ptr<Sleeper> clock_;
  RunningFlag running_;
  std::thread thread_;
};

}  // namespace harvelo
