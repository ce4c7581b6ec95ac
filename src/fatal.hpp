// A fatal error: on the event-loop thread it ends the process with exit code 101; inside a
// task it ends only that task (the runtime logs it) and the rest of the program runs on.
// Either way it is reported to the crash reporter (a fatal event, or an error event).
#pragma once

#include <functional>
#include <string>

namespace harvelo {

struct FatalError : std::exception {
  explicit FatalError(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

[[noreturn]] void fatal(const std::string& message);

// The one place where a fatal error that ended a task is reported (the runtime logs it too).
// The crash-report client captures it through the reporter set here.
void report_task_fatal_error(const FatalError& error);
void set_task_fatal_error_reporter(std::function<void(const FatalError&)> reporter);
// Marks the calling thread as the event-loop thread (called once, by start-up on the main thread).
void mark_event_loop_thread();
// An exception that nobody catches ends the process with exit code 101 after one line on
// standard error.
void install_fatal_error_handler();

}  // namespace harvelo
