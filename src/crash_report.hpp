// Crash reporting: whether it is on for this run and where reports go, decided once at
// start-up from SENTRY_DSN; the bridge plugin "sentry" through which a page could hand its own
// envelopes and breadcrumbs to the native client; and the reports of the shell's own fatal
// errors.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crash_client/client.hpp"
#include "framework/plugin.hpp"

namespace harvelo {

// "harvelo@<version>", formed once per process.
const std::string& release_name();

struct CrashReportSettings {
  std::string builtin_endpoint;         // the build's endpoint, used when SENTRY_DSN is absent
  std::filesystem::path database_path;  // where fatal errors wait for the next start
  bool fatal_error_handlers = true;
  // Later: the program starts the session once it knows it is the running instance.
  crash::Start start = crash::Start::Now;
};
// The build's endpoint, the application's data folder, the handlers on, the start left to the
// program.
CrashReportSettings default_crash_report_settings();

// The client options for this run, or nullopt when crash reporting is off. `dsn_env` is the
// raw value of SENTRY_DSN, or nullopt when the variable is absent.
std::optional<crash::Options> crash_report_options(const std::optional<std::string>& dsn_env,
                                                   const CrashReportSettings& settings);

// Step 1 of start-up: creates and binds the process-wide client and starts its session.
// Returns no handle when crash reporting is off.
std::unique_ptr<crash::ClientGuard> init_crash_reporting(const std::optional<std::string>& dsn_env,
                                                         const CrashReportSettings& settings);
std::unique_ptr<crash::ClientGuard> init_crash_reporting();  // reads the environment

// The plugin "sentry" with a copy of `client` (sharing its transport) as its shared state.
std::unique_ptr<fw::Plugin> crash_report_bridge(const crash::Client& client);

// The shell's own failures, for the crash reporter (nothing happens while it is off).
// A fatal error of a task, which ends only that task: an error event.
void report_task_error(std::string_view message);
// A fatal error that ends the process: a fatal event, the session ended as crashed; waits at
// most the shutdown timeout for it to be sent.
void report_fatal_error(std::string_view message);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace harvelo
