// The updater plugin: asks the update endpoint for the manifest, downloads the package of this
// platform, checks its minisign signature and installs it.
//
// Settings come from the application context's plugin configuration "updater":
//   {"endpoints": ["https://..."], "pubkey": "<base64 of a minisign public-key file>",
//    "windows": {"installMode": "passive" | "basicUi" | "quiet"}}
// and, in test builds only, "extraCaFile": a CA certificate file trusted besides the system's,
// and "downloadDeadlineSecs": another deadline for a package download (below).
//
// A package download ends with an error once it has taken 15 minutes (the whole 16 MiB cap at
// 150 kbit/s; a 2.7 MB release executable needs 25 kbit/s), or when it stalls below one byte a
// second for 60 s; a package larger than 16 MiB (about six times the release executable) is
// refused, by its announced size before any byte is kept.
//
// A package is accepted only when its minisign signature, by the configured key, is valid and
// its trusted comment (which that signature covers) is exactly "<package name> <version>
// <target>" for the manifest's version and this platform, as scripts/release.sh signs it: a
// genuine package of another version or platform served under this manifest is refused like a
// bad signature.
//
// Install on Linux: the package is the new executable. It is written beside the running one
// (a temporary file in the same folder, fsync, mode 0755) and renamed over it in one step, so
// the running program is never left half-replaced; the caller then restarts the application.
// The Windows installer path (start the installer in the install mode, end the process) is not
// built here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/context.hpp"
#include "framework/plugin.hpp"
#include "framework/posix.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

class AppHandle;

// Per block of the package: its length and the size the response announced, if any.
using DownloadChunk = std::function<void(size_t length, std::optional<uint64_t> content_length)>;
// Once the last block has arrived (before the signature check).
using DownloadFinished = std::function<void()>;

// An available update: the object that downloads and installs it. Shared between the tasks
// that use it; every operation may run on any thread and blocks until it ends.
class UpdateHandle {
 public:
  virtual ~UpdateHandle() = default;
  virtual const std::string& version() const = 0;
  virtual const std::string& current_version() const = 0;
  // The manifest as received.
  virtual const Json& raw_json() const = 0;

  // The package's bytes, only once its signature has been verified.
  virtual Result<std::vector<uint8_t>> download(const DownloadChunk& on_chunk, const DownloadFinished& on_finished) = 0;
  // Installs bytes that a download of this update produced (not checked again).
  virtual Status install(std::span<const uint8_t> bytes) = 0;
  // Writes the package into the new executable's file as it arrives, checking it on the way, so
  // that the package is never held in memory; the running one is replaced only once the whole
  // package has arrived and passed the check.
  virtual Status download_and_install(const DownloadChunk& on_chunk, const DownloadFinished& on_finished) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // nullptr when the running version is current.
  virtual Result<std::shared_ptr<UpdateHandle>> check() = 0;
};

// See above.
inline constexpr std::chrono::seconds kPackageDownloadDeadline{15 * 60};
inline constexpr size_t kMaxPackageBytes = size_t{16} << 20;

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string install_mode = "passive";
  std::string current_version;
  std::string target;                // platform key of the manifest, e.g. "linux-x86_64"
  std::string package_name;          // lower case, e.g. "harvelo"
  std::string user_agent;            // "<package>/<version>"
  std::filesystem::path executable;  // the file an installation replaces
  std::filesystem::path extra_ca_file;
  std::chrono::seconds download_deadline = kPackageDownloadDeadline;
};

// The settings of the application context (see above); the running executable is the one
// an installation replaces.
UpdaterSettings updater_settings(const Context& context);
// Checks the settings and makes an updater: an https endpoint, a valid public key.
Result<std::shared_ptr<Updater>> make_updater(const UpdaterSettings& settings);

// Writes `bytes` as the new `executable` (see above). Errors carry the system's text.
Status install_executable(const std::filesystem::path& executable, std::span<const uint8_t> bytes);

// The new executable while it is written: a temporary file beside `executable`, renamed over it
// by replace(); removed when it goes without having replaced it.
class NewExecutable {
 public:
  static Result<std::unique_ptr<NewExecutable>> create(const std::filesystem::path& executable);
  NewExecutable(const NewExecutable&) = delete;
  NewExecutable& operator=(const NewExecutable&) = delete;
  Status write(std::span<const uint8_t> bytes);
  // Mode 0755, flushed to the disk, then renamed over the executable in one step.
  Status replace();

 private:
  explicit NewExecutable(const std::filesystem::path& executable);
  Error failure() const;

  std::filesystem::path executable_;
  FileReplacement file_;
};
// Removes the temporary copies that installations which did not finish (the process was
// killed) left beside `executable`: this user's regular files of that name, nothing else.
// The number removed. The plugin of the application does this when it is set up, after the
// single-instance plugin, so only in the one running instance.
size_t remove_leftover_updates(const std::filesystem::path& executable);

using UpdaterFactory = std::function<Result<std::shared_ptr<Updater>>(const AppHandle&)>;

// The plugin "updater" with updaters made from the application's settings.
std::unique_ptr<Plugin> updater_plugin();
// With updaters made by `factory` (tests); it removes no leftover copies.
std::unique_ptr<Plugin> updater_plugin(UpdaterFactory factory);

// An updater from the application's updater plugin, or an error with a display text.
Result<std::shared_ptr<Updater>> updater(const AppHandle& app);

}  // namespace harvelo::fw
