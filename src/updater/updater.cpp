#include "src/updater/updater.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <utility>

#include "framework/log.hpp"
#include "src/fatal.hpp"
#include "src/lib.hpp"
#include "src/log_targets.hpp"

namespace harvelo {
namespace {

using fw::AppHandle;
using fw::Json;
using fw::UpdateHandle;

constexpr std::string_view kTarget = targets::updater;
constexpr std::string_view kMain = "main";
constexpr std::string_view kCheckFailedBody =
    "Vérification des mises à jour impossible — vérifiez votre connexion. (Update "
    "check failed.)";
constexpr std::string_view kUpToDateBody =
    "Harvelo est à jour, aucune mise à jour disponible. (Harvelo is up to date.)";

std::mutex clock_mutex;
std::shared_ptr<fw::Clock> current_clock;  // guarded by clock_mutex; unset: the system's

// Runs `f` on the field's value under its lock. A lock left broken by a failed task is a fatal
// error of the operation.
template <class T, class F>
auto locked(Guarded<T>& field, std::string_view name, F&& f) {
  auto lock = field.lock();
  if (lock.broken()) fatal(fmt::format("{} ({})", kPoisonedLock, name));
  return f(*lock);
}

// Waits `d` on the update clock. A clock other than the system's may be moved at any moment
// (tests), so it is looked at often.
fw::Task<> wait_on_update_clock(fw::Clock::duration d) {
  auto clock = update_clock();
  const auto deadline = clock->now() + d;
  const bool system = clock == fw::Clock::system();
  while (true) {
    auto now = clock->now();
    if (now >= deadline) co_return;
    auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now);
    co_await fw::sleep_for(system ? left
                                  : std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
  }
}

// The update is mandatory exactly when the manifest says "mandatory": true (the JSON literal).
bool is_mandatory(const Json& manifest) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find("mandatory");
  return it != manifest.end() && it->is_boolean() && it->get<bool>();
}

// GCC 12 may destroy the temporaries of a co_await expression twice: every awaited task below
// is made in a statement of its own and awaited as a named value.
template <class R>
fw::Task<R> off_the_runtime(const AppHandle& app, std::function<R()> fn) {
  return app.runtime().blocking<R>(std::move(fn));
}

// Reports a found update to "main" and asks for attention when the rule says so.
void announce(const AppHandle& app, const PendingUpdate& pending, CheckSource source, bool seen) {
  if (auto sent = app.emit_ordered_to(kMain, kUpdateAvailableEvent, to_json(pending)); !sent)
    log::warn(kTarget, "[updater] emit update-available failed: {}", sent.error().text);
  if (auto main = app.get_window(kMain)) {
    auto focused = main->is_focused();
    if (focused.ok() && !focused.value() && source == CheckSource::Recheck && !seen)
      (void)main->request_user_attention(false);  // informational
  }
}

}  // namespace

std::string_view source_text(CheckSource source) {
  switch (source) {
    case CheckSource::Boot: return "boot";
    case CheckSource::Recheck: return "recheck";
    case CheckSource::Manual: return "manual";
  }
  return "boot";
}

Json to_json(const VersionPayload& payload) {
  return {{"version", payload.version}};
}

fw::OrderedJson to_json(const DownloadProgress& progress) {
  return {{"downloaded", progress.downloaded},
          {"contentLength",
           progress.content_length ? fw::OrderedJson(*progress.content_length) : fw::OrderedJson(nullptr)}};
}

void set_update_clock(std::shared_ptr<fw::Clock> clock) {
  std::lock_guard lock(clock_mutex);
  current_clock = std::move(clock);
}

std::shared_ptr<fw::Clock> update_clock() {
  std::lock_guard lock(clock_mutex);
  return current_clock ? current_clock : fw::Clock::system();
}

void spawn_update_task(const AppHandle& app, fw::Task<> task) {
  app.spawn([](fw::Task<> inner) -> fw::Task<> {
    try {
      auto running = std::move(inner);
      co_await std::move(running);
    } catch (const FatalError& e) {
      report_task_fatal_error(e);
      throw;  // ends the task; the runtime logs it
    }
  }(std::move(task)));
}

namespace {

// Steps after the endpoint answered (kept out of the coroutine: plain code, plain locals).
void record_answer(const AppHandle& app, CheckSource source, fw::Result<std::shared_ptr<UpdateHandle>> answer) {
  auto& state = app.state<AppState>();
  const auto completed = update_clock()->now();
  locked(state.last_update_check, "last_update_check", [&](auto& v) { v = completed; });

  if (!answer) {
    log::warn(kTarget, "[updater] check failed: {}", answer.error().text);
    if (source == CheckSource::Manual) notify_update_status(app, std::string(kCheckFailedBody));
    return;
  }
  std::shared_ptr<UpdateHandle> update = std::move(answer.value());
  if (!update) {
    log::info(kTarget, "[updater] app is up to date");
    locked(state.pending_update_handle, "pending_update_handle", [](auto& v) { v.reset(); });
    locked(state.pending_update, "pending_update", [](auto& v) { v.reset(); });
    if (source == CheckSource::Manual) notify_update_status(app, std::string(kUpToDateBody));
    return;
  }

  const std::string version = update->version();
  const bool mandatory = is_mandatory(update->raw_json());
  const bool seen =
      locked(state.last_seen_version, "last_seen_version", [&](auto& v) { return v.has_value() && *v == version; });
  const CheckSource reported = mandatory || !seen || source == CheckSource::Manual ? source : CheckSource::Recheck;
  log::info(kTarget,
            "[updater] v{} available (current v{}, mandatory: {}, source: {} -> {}) — waiting for user consent",
            version, update->current_version(), mandatory, source_text(source), source_text(reported));

  PendingUpdate pending{version, update->current_version(), mandatory, std::string(source_text(reported))};
  locked(state.last_seen_version, "last_seen_version", [&](auto& v) { v = version; });
  // Decided and stored under the pending update's lock, as the pre-download stores its bytes:
  // the stored bytes belong to the version the handle holds (or, once an up-to-date answer has
  // emptied it, to the last version seen), so another check and its download that ran in
  // between cannot leave this version's handle with another version's bytes.
  const bool reuse = locked(state.pending_update_handle, "pending_update_handle", [&](auto& handle) {
    const bool same = !handle.has_value() || !*handle || (*handle)->version() == version;
    handle = update;
    return locked(state.predownloaded_bytes, "predownloaded_bytes", [&](auto& bytes) {
      if (seen && same && bytes.has_value()) return true;
      bytes.reset();
      return false;
    });
  });
  locked(state.pending_update, "pending_update", [&](auto& v) { v = pending; });

  if (mandatory || source == CheckSource::Manual) show_main_window(app);
  announce(app, pending, source, seen);

  if (reuse) {
    log::info(kTarget, "[updater] v{} déjà pré-téléchargée — pas de re-download", version);
  } else {
    spawn_update_task(app, predownload_update(app, update, version));
  }
}

}  // namespace

fw::Task<> check_for_updates(AppHandle app, CheckSource source) {
  auto updater = fw::updater(app);
  if (!updater) {
    log::warn(kTarget, "[updater] updater unavailable: {}", updater.error().text);
    co_return;
  }
  std::function<fw::Result<std::shared_ptr<UpdateHandle>>()> ask = [u = updater.value()] { return u->check(); };
  auto asking = off_the_runtime(app, std::move(ask));
  auto answer = co_await std::move(asking);
  record_answer(app, source, std::move(answer));
}

fw::Task<> updater_loop(AppHandle app) {
  auto first_wait = wait_on_update_clock(kFirstCheckDelay);
  co_await std::move(first_wait);
  auto first = check_for_updates(app, CheckSource::Boot);
  co_await std::move(first);
  while (true) {
    auto wait = wait_on_update_clock(kCheckPeriod);
    co_await std::move(wait);
    auto periodic = check_for_updates(app, CheckSource::Recheck);
    co_await std::move(periodic);
  }
}

void maybe_check_on_show(const AppHandle& app) {
  const auto now = update_clock()->now();
  const bool due = locked(app.state<AppState>().last_update_check, "last_update_check",
                          [&](auto& v) { return !v.has_value() || now - *v >= kOnShowGate; });
  if (due) spawn_update_task(app, on_show_update_check(app));
}

fw::Task<> on_show_update_check(AppHandle app) {
  auto check = check_for_updates(std::move(app), CheckSource::Boot);
  co_await std::move(check);
}

fw::Task<> tray_update_check(AppHandle app) {
  auto check = check_for_updates(std::move(app), CheckSource::Manual);
  co_await std::move(check);
}

std::optional<PendingUpdate> get_pending_update(const AppHandle& app) {
  return locked(app.state<AppState>().pending_update, "pending_update", [](auto& v) { return v; });
}

namespace {

void keep_download(const AppHandle& app, const std::string& version, fw::Result<std::vector<uint8_t>> bytes) {
  if (!bytes) {
    log::warn(kTarget,
              "[updater] pré-téléchargement de fond v{} échoué: {} — l'install retombera sur download_and_install",
              version, bytes.error().text);
    return;
  }
  auto& state = app.state<AppState>();
  // The bytes are stored while the pending update is still looked at, so that they always
  // belong to the version that `pending_update_handle` holds: a check that replaces it either
  // comes first (the bytes are dropped here) or after (it empties them itself).
  const bool stored = locked(state.pending_update_handle, "pending_update_handle", [&](auto& handle) {
    if (!handle.has_value() || !*handle || (*handle)->version() != version) return false;
    locked(state.predownloaded_bytes, "predownloaded_bytes", [&](auto& v) { v = std::move(bytes.value()); });
    return true;
  });
  if (!stored) {
    log::info(kTarget, "[updater] pré-DL v{} obsolète (superseded) — octets ignorés", version);
    return;
  }
  if (auto sent = app.emit_to(kMain, kReadyEvent, to_json(VersionPayload{version})); !sent)
    log::warn(kTarget, "[updater] emit ready failed: {}", sent.error().text);
}

}  // namespace

fw::Task<> predownload_update(AppHandle app, std::shared_ptr<UpdateHandle> update, std::string version) {
  std::function<fw::Result<std::vector<uint8_t>>()> fetch = [update] { return update->download({}, {}); };
  auto fetching = off_the_runtime(app, std::move(fetch));
  auto bytes = co_await std::move(fetching);
  keep_download(app, version, std::move(bytes));
}

namespace {

// Progress of one download-and-install: an event for the first chunk, then one each time
// 262,144 bytes or more have arrived since the previous event.
class ProgressReporter {
 public:
  explicit ProgressReporter(AppHandle app) : app_(std::move(app)) {}
  void on_chunk(size_t length, std::optional<uint64_t> total) {
    downloaded_ += length;
    since_event_ = since_event_ > std::numeric_limits<uint64_t>::max() - length ? std::numeric_limits<uint64_t>::max()
                                                                                : since_event_ + length;
    if (since_event_ < kProgressThreshold) return;
    since_event_ = 0;
    (void)app_.emit_ordered_to(kMain, kProgressEvent, to_json(DownloadProgress{downloaded_, total}));
  }

 private:
  AppHandle app_;
  uint64_t downloaded_ = 0;
  uint64_t since_event_ = std::numeric_limits<uint64_t>::max();
};

struct Installation {
  std::shared_ptr<UpdateHandle> update;
  std::optional<std::vector<uint8_t>> bytes;
};

// The handle and its stored package, taken together so that they belong to one version.
Installation take_pending(const AppHandle& app) {
  auto& state = app.state<AppState>();
  Installation out;
  out.update = locked(state.pending_update_handle, "pending_update_handle", [&](auto& handle) {
    if (!handle.has_value() || !*handle) return std::shared_ptr<UpdateHandle>{};
    out.bytes = locked(state.predownloaded_bytes, "predownloaded_bytes", [](auto& v) { return v; });
    return *handle;
  });
  return out;
}

// The new executable is in place. When it cannot be started this process stays (the framework
// logs why) and the page gets the error.
fw::Status restart_into_the_update(const AppHandle& app) {
  log::info(kTarget, "[updater] install finished, restarting");
  return app.restart();
}

fw::Status after_install_from_bytes(const AppHandle& app, fw::Status installed) {
  if (!installed) {
    locked(app.state<AppState>().predownloaded_bytes, "predownloaded_bytes", [](auto& v) { v.reset(); });
    log::error(kTarget,
               "[updater] install (octets pré-DL) échouée: {} — octets purgés, retry repassera par "
               "download_and_install",
               installed.error().text);
    return installed;
  }
  return restart_into_the_update(app);
}

fw::Status after_download_and_install(const AppHandle& app, fw::Status installed) {
  if (!installed) {
    log::error(kTarget, "[updater] download/install failed: {}", installed.error().text);
    return installed;
  }
  return restart_into_the_update(app);
}

// One installation at a time: a second one would write a second copy of the executable while
// the first restarts, or start a second new process.
class InstallationClaim {
 public:
  // Empty when another installation runs; `running` then names its version.
  static std::optional<InstallationClaim> take(const AppHandle& app, const std::string& version, std::string& running) {
    const bool taken = locked(app.state<AppState>().installing_version, "installing_version", [&](auto& v) {
      if (v.has_value()) {
        running = *v;
        return false;
      }
      v = version;
      return true;
    });
    if (!taken) return std::nullopt;
    return InstallationClaim(app);
  }
  InstallationClaim(InstallationClaim&& other) noexcept : app_(std::exchange(other.app_, std::nullopt)) {}
  InstallationClaim(const InstallationClaim&) = delete;
  InstallationClaim& operator=(const InstallationClaim&) = delete;
  InstallationClaim& operator=(InstallationClaim&&) = delete;
  ~InstallationClaim() {
    // Also under a lock that a failed task left broken: the next installation must not be
    // refused for it.
    if (app_) *app_->state<AppState>().installing_version.lock() = std::nullopt;
  }

 private:
  explicit InstallationClaim(AppHandle app) : app_(std::move(app)) {}
  std::optional<AppHandle> app_;
};

fw::Task<fw::Status> install_pending(AppHandle app) {
  Installation pending = take_pending(app);
  if (!pending.update) co_return fw::Error{"no pending update"};
  std::string running;
  auto claim = InstallationClaim::take(app, pending.update->version(), running);
  if (!claim) co_return fw::Error{fmt::format("the installation of v{} is already running", running)};
  log::info(kTarget, "[updater] installing v{} (user consent)", pending.update->version());
  if (pending.bytes) {
    log::info(kTarget, "[updater] octets pré-téléchargés présents — install instantanée");
    (void)app.emit_to(kMain, kInstallingEvent, nullptr);
    std::function<fw::Status()> install = [update = pending.update, bytes = std::move(*pending.bytes)] {
      return update->install(bytes);
    };
    auto installing = off_the_runtime(app, std::move(install));
    auto installed = co_await std::move(installing);
    co_return after_install_from_bytes(app, std::move(installed));
  }
  auto reporter = std::make_shared<ProgressReporter>(app);
  std::function<fw::Status()> download_and_install = [update = pending.update, reporter, app] {
    return update->download_and_install(
        [reporter](size_t length, std::optional<uint64_t> total) { reporter->on_chunk(length, total); },
        [app] { (void)app.emit_to(kMain, kInstallingEvent, nullptr); });
  };
  auto installing = off_the_runtime(app, std::move(download_and_install));
  auto installed = co_await std::move(installing);
  co_return after_download_and_install(app, std::move(installed));
}

}  // namespace

fw::Task<fw::Status> install_update(AppHandle app) {
  try {
    auto installing = install_pending(std::move(app));
    co_return co_await std::move(installing);
  } catch (const FatalError& e) {
    report_task_fatal_error(e);
    throw;  // no answer: the command ends here
  }
}

}  // namespace harvelo
