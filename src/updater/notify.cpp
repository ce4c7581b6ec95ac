/*
 * Reports an update-check outcome as a desktop notification titled with the product name; the
 * callback only logs a failure.
 */
#include "src/updater/notify.hpp"

#include "framework/log.hpp"
#include "framework/plugins/notification/notification_plugin.hpp"
#include "src/log_targets.hpp"

namespace harvelo {

void notify_update_status(const fw::AppHandle& app, const std::string& body) {
  fw::notification::show(app, app.context().package.product_name, body, [](fw::Status shown) {
    if (!shown) log::warn(targets::updater, "[updater] notification failed: {}", shown.error().text);
  });
}

}  // namespace harvelo
