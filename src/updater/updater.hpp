// The update service as the rest of the shell sees it.
#pragma once

#include <optional>

#include "framework/app.hpp"
#include "src/state.hpp"

namespace harvelo {

// The pending update, or nullopt when none is pending.
std::optional<PendingUpdate> get_pending_update(const fw::AppHandle& app);
fw::Task<fw::Status> install_update(fw::AppHandle app);
// Starts an update check when the last one completed long enough ago.
void maybe_check_on_show(const fw::AppHandle& app);
// The periodic schedule, started by the setup hook.
fw::Task<> updater_loop(fw::AppHandle app);

}  // namespace harvelo
