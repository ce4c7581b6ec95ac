// Start-up and shutdown, the setup hook, window events, bringing "main" forward and the
// second-launch hand-over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "src/crash_report.hpp"

namespace harvelo {

// The entry point: never returns; the process ends inside the event loop.
[[noreturn]] void run();

// How the threads an application starts for itself end. Detached: the program's own, whose
// keep-alive thread runs until the process ends. Joinable: an application a test ends completely
// with end_app_threads. Fleeting: one that lives for a few calls (a fuzzing input) and is ended
// the same way; it never lives to the keep-alive's first pass or the first scheduled update
// check, and no later launch ever hands over to it, so none of these is started (nor the
// single-instance listener): it starts a thread only for work a call asks for.
enum class AppThreads { Detached, Joinable, Fleeting };

// Steps 2 to 14 of start-up: the builder with its plugins, state, dispatcher and handlers.
// `crash_client` is the process-wide crash-report client, or null when crash reporting is off.
fw::Builder assemble_app(std::unique_ptr<fw::Backend> backend, const crash::Client* crash_client,
                         AppThreads threads = AppThreads::Detached);

// Stops and joins the keep-alive thread of an application assembled with AppThreads::Joinable
// (or Fleeting) and ends its tasks; after it, and once its last handle is gone, nothing of it runs.
void end_app_threads(const fw::AppHandle& app);

// Runs `make` on a thread of its own with an 8 MiB stack and returns what it built. A thread
// that cannot be created, or a failure inside it, ends the process with exit code 101.
fw::Context build_context_on_own_thread(const std::function<fw::Context()>& make);

fw::Status setup_app(const fw::AppHandle& app);
void on_window_event(fw::Window& window, fw::WindowEvent& event);
void show_main_window(const fw::AppHandle& app);
void on_second_instance(const fw::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace harvelo
