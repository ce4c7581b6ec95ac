#include "src/updater/notify.hpp"

#include "framework/log.hpp"

namespace harvelo {

void notify_update_status(const fw::AppHandle&, const std::string&) {
  // The notification plugin of this build shows nothing yet (see README): the failure path.
  log::warn(targets::updater, "[updater] notification failed: {}", "desktop notifications are not available");
}

}  // namespace harvelo
