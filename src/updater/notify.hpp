// The desktop notification by which a manual update check reports its outcome.
#pragma once

#include <string>

#include "framework/app.hpp"

namespace harvelo {

// Shows a notification titled with the product name and the given body; a failure is logged
// as a warning (once the service has answered or the wait for it ended) and otherwise ignored.
// Returns at once.
void notify_update_status(const fw::AppHandle& app, const std::string& body);

}  // namespace harvelo
