#include "src/updater/updater.hpp"

#include "src/fatal.hpp"

namespace harvelo {

std::optional<PendingUpdate> get_pending_update(const fw::AppHandle& app) {
  auto pending = app.state<AppState>().pending_update.lock();
  if (pending.broken()) fatal("poisoned lock on pending_update");
  return *pending;
}

fw::Task<fw::Status> install_update(fw::AppHandle app) {
  {
    auto handle = app.state<AppState>().pending_update_handle.lock();
    if (handle.broken()) fatal("poisoned lock on pending_update_handle");
    if (!handle->has_value()) co_return fw::Error{"no pending update"};
  }
  // Nothing can be pending until update checks exist; see README.
  co_return fw::Error{"update installation is not available in this build"};
}

void maybe_check_on_show(const fw::AppHandle&) {}

fw::Task<> updater_loop(fw::AppHandle) {
  co_return;
}

}  // namespace harvelo
