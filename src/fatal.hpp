// A fatal error: on the event-loop thread it ends the process with exit code 101; inside a
// task it ends only that task (the runtime logs it) and the rest of the program runs on.
#pragma once

#include <string>

namespace harvelo {

struct FatalError : std::exception {
  explicit FatalError(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

[[noreturn]] void fatal(const std::string& message);
// Marks the calling thread as the event-loop thread (called once, by the backend's loop start).
void mark_event_loop_thread();

}  // namespace harvelo
