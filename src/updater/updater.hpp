// The update service: checks (at start-up, periodically, when the shell brings "main" forward
// and from the tray), the pending update the pages ask for, the background download of a found
// update's package and its installation with the user's consent.
//
// Every operation runs as a task on the asynchronous runtime, except `get_pending_update` and
// `maybe_check_on_show`, which run on their caller's thread. The updater plugin's requests,
// downloads and installs are blocking calls made on the runtime's threads for such calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/plugins/updater/updater.hpp"
#include "src/state.hpp"
#include "src/updater/notify.hpp"

namespace harvelo {

// Why a check runs; the text is what the pages and the log see.
enum class CheckSource { Boot = 0, Recheck = 1, Manual = 2 };
std::string_view source_text(CheckSource source);

// Payload of "updater://ready".
struct VersionPayload {
  std::string version;
};
nlohmann::json to_json(const VersionPayload& payload);

// Payload of "updater://progress", keys in this order.
struct DownloadProgress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> content_length;  // null when the response announces no size
};
nlohmann::ordered_json to_json(const DownloadProgress& progress);

inline constexpr std::string_view kUpdateAvailableEvent = "updater://update-available";
inline constexpr std::string_view kReadyEvent = "updater://ready";
inline constexpr std::string_view kProgressEvent = "updater://progress";
inline constexpr std::string_view kInstallingEvent = "updater://installing";

inline constexpr auto kFirstCheckDelay = std::chrono::seconds(3);
inline constexpr auto kCheckPeriod = std::chrono::seconds(1800);
inline constexpr auto kOnShowGate = std::chrono::seconds(600);
inline constexpr uint64_t kProgressThreshold = 262'144;

// One check: asks the endpoint, records the outcome in AppState, announces a found update to
// "main", brings it forward for a mandatory or manual find, starts the background download and
// reports a manual check's outcome in a notification.
fw::Task<> check_for_updates(fw::AppHandle app, CheckSource source);

// The periodic schedule, started by the setup hook: 3 s, then every 1800 s after the end of
// each check.
fw::Task<> updater_loop(fw::AppHandle app);
// After the shell brings "main" forward: starts a check when no request has completed yet or
// the last one completed at least 600 s ago.
void maybe_check_on_show(const fw::AppHandle& app);
fw::Task<> on_show_update_check(fw::AppHandle app);
// The tray item "Check for updates": a manual check, every time.
fw::Task<> tray_update_check(fw::AppHandle app);

// The pending update, or nullopt when none is pending.
std::optional<PendingUpdate> get_pending_update(const fw::AppHandle& app);

// Downloads and verifies the package of `version` in the background and keeps it for the
// installation while that version is still the pending one.
fw::Task<> predownload_update(fw::AppHandle app, std::shared_ptr<fw::UpdateHandle> update, std::string version);
// The command: installs the pending update (from the downloaded package when there is one) and
// restarts into it; an error text otherwise.
fw::Task<fw::Status> install_update(fw::AppHandle app);

// Starts an update-service task. A fatal error (a broken lock) ends only that task, and is
// reported once, here.
void spawn_update_task(const fw::AppHandle& app, fw::Task<> task);

// The clock of `last_update_check` and of the schedule; tests replace it.
void set_update_clock(std::shared_ptr<fw::Clock> clock);
std::shared_ptr<fw::Clock> update_clock();

}  // namespace harvelo
