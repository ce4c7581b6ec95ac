// Crash reporting: whether it is on for this run and where reports go, decided once at
// start-up from SENTRY_DSN, and the bridge plugin "sentry" through which pages could hand
// envelopes to the native client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/plugin.hpp"

namespace harvelo {

struct CrashClient {
  std::optional<std::string> endpoint;  // unset: the client exists but sends nothing
  std::string release;
  std::string environment;
};

// "harvelo@0.1.13", formed once per process.
const std::string& release_name();

// `dsn_env` is the value of SENTRY_DSN, or nullopt when the variable is absent. Returns no
// client when crash reporting is off (the variable is present and empty).
std::shared_ptr<CrashClient> init_crash_reporting(const std::optional<std::string>& dsn_env);
std::shared_ptr<CrashClient> init_crash_reporting();  // reads the environment

std::unique_ptr<fw::Plugin> crash_report_bridge(std::shared_ptr<CrashClient> client);

// Whether `text` has the form of a crash-report endpoint: https://<key>@<host>/<project id>.
bool is_endpoint(const std::string& text);

}  // namespace harvelo
