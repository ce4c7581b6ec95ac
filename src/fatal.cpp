/*
 * Handles fatal errors according to the thread they happen on. On the thread recorded by
 * mark_event_loop_thread, fatal prints the message, reports a fatal event and ends the process at
 * once with code 101. On any other thread it reports an error event and throws FatalError. The
 * task reporter is read under a mutex and called after the lock is released.
 * install_fatal_error_handler makes an uncaught exception print one line and exit with 101.
 */
#include "src/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "src/crash_report.hpp"

namespace harvelo {
namespace {
// A default thread id matches no thread, so before the mark every call takes the throwing path.
std::atomic<std::thread::id> loop_thread{};
std::mutex reporter_mutex;
std::function<void(const FatalError&)> task_reporter;  // guarded by reporter_mutex
}  // namespace

void report_task_fatal_error(const FatalError& error) {
  std::function<void(const FatalError&)> reporter;
  {
    std::lock_guard lock(reporter_mutex);
    // The reporter is copied under the lock and called outside it, so a reporter that calls
    // set_task_fatal_error_reporter does not deadlock.
    reporter = task_reporter;
  }
  if (reporter) reporter(error);
}

void set_task_fatal_error_reporter(std::function<void(const FatalError&)> reporter) {
  std::lock_guard lock(reporter_mutex);
  task_reporter = std::move(reporter);
}

void mark_event_loop_thread() {
  loop_thread = std::this_thread::get_id();
}

void install_fatal_error_handler() {
  std::set_terminate([] {
    std::string what = "unknown error";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
    }
    std::fprintf(stderr, "fatal error: %s\n", what.c_str());
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors.
    std::_Exit(101);
  });
}

void fatal(const std::string& message) {
  if (std::this_thread::get_id() == loop_thread.load()) {
    std::fprintf(stderr, "fatal error on the main thread: %s\n", message.c_str());
    std::fflush(stderr);
    report_fatal_error(message);
    std::_Exit(101);
  }
  report_task_error(message);
  // Reported first, because the exception may end the task without anything further being
  // recorded.
  throw FatalError(message);
}

}  // namespace harvelo
