// Keep-alive ticks and resume detection: a plain thread that sends "keepalive-tick" to every
// window every 30 s and, when far more time than one period passed since its previous pass
// (the computer slept, or the process was held up), first sends "app://resume".
#pragma once

#include <atomic>
#include <memory>

#include "framework/app.hpp"
#include "framework/clock.hpp"

namespace harvelo {

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// Starts the detached keep-alive thread and returns the running flag it reads before every
// pass. The clock must keep counting while the computer sleeps (the system clock does).
RunningFlag start_keepalive(const fw::AppHandle& app, std::shared_ptr<fw::Clock> clock = fw::Clock::system());

// The thread's body: returns once it reads the flag false.
void keepalive_loop(fw::AppHandle app, RunningFlag running, fw::Clock& clock);

}  // namespace harvelo
