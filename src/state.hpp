// The one shared state object of the shell, registered once as the application's managed
// state. Each guarded field has a mutex of its own, and no event is sent while one is held.
// Two are held together in one place only: the update service takes `predownloaded_bytes`
// inside `pending_update_handle`, always in that order (never the other way round), so that
// the stored package always belongs to the pending version.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/clock.hpp"
#include "framework/runtime.hpp"
#include "src/guarded.hpp"

namespace harvelo {

namespace fw {
class UpdateHandle;  // the updater plugin's update object
}

// The available update as the web interface sees it.
struct PendingUpdate {
  std::string version;
  std::string current_version;
  bool mandatory = false;
  std::string source;  // "boot", "recheck" or "manual"
};

// Keys in the order above.
nlohmann::ordered_json to_json(const PendingUpdate& update);

struct AppState {
  // Compact-window relay.
  Guarded<std::deque<nlohmann::json>> alert_buffer;
  Guarded<std::string> connection_state{"connecting"};
  fw::AsyncMutex pip_create_lock;
  std::atomic<bool> pip_is_ready{false};
  std::atomic<bool> pip_is_visible{false};

  // Update service.
  Guarded<std::optional<std::shared_ptr<fw::UpdateHandle>>> pending_update_handle;
  Guarded<std::optional<std::vector<uint8_t>>> predownloaded_bytes;
  Guarded<std::optional<PendingUpdate>> pending_update;
  Guarded<std::optional<std::string>> last_seen_version;
  Guarded<std::optional<fw::Clock::time_point>> last_update_check;
  // The version whose installation runs; one at a time.
  Guarded<std::optional<std::string>> installing_version;

  // Shell.
  std::atomic<bool> quit_requested{false};
};

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace harvelo
