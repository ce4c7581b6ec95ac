/*
 * Builds the updater plugin: validated settings become a shared, read-only Prepared, used by an
 * HttpsUpdater to fetch and judge a manifest and by each Update it returns to download, verify and
 * install the package. check evaluates the first endpoint body received. evaluate yields no handle
 * when the version is not newer, and an error when this platform's entry is missing, not https or
 * badly signed. Packages go through NewExecutable, a temporary file renamed over the executable
 * only after both checks pass. The plugin clears leftover temporary files at set-up and calls
 * abandon_requests at exit.
 */
#include "framework/plugins/updater/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/plugins/updater/http.hpp"
#include "framework/plugins/updater/manifest.hpp"
#include "framework/plugins/updater/minisign.hpp"
#include "framework/process.hpp"
#include "framework/semver.hpp"

namespace harvelo::fw {
namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::chrono::seconds kManifestTimeout{60};

// Built once by make_updater and shared read-only between the updater and every Update, so a
// handle stays usable after the updater that made it is gone.
struct Prepared {
  UpdaterSettings settings;
  minisign::PublicKey key;
  SemVer current;
  updates::HttpSettings http;
};

class Update final : public UpdateHandle {
 public:
  Update(std::shared_ptr<const Prepared> prepared, updates::Manifest manifest, updates::PlatformEntry entry,
         minisign::Signature signature)
      : prepared_(std::move(prepared)),
        manifest_(std::move(manifest)),
        entry_(std::move(entry)),
        signature_(std::move(signature)) {}

  const std::string& version() const override { return manifest_.version; }
  const std::string& current_version() const override { return prepared_->settings.current_version; }
  const Json& raw_json() const override { return manifest_.raw; }

  Result<std::vector<uint8_t>> download(const DownloadChunk& on_chunk, const DownloadFinished& on_finished) override {
    // Holds the whole package in memory; on_finished runs after the last byte and before
    // verification, so it does not mean the package was accepted.
    auto bytes = updates::http_get(prepared_->http, package_request(on_chunk));
    if (!bytes) return bytes.error();
    if (on_finished) on_finished();
    if (auto verified = checked(minisign::verify(prepared_->key, signature_, bytes.value())); !verified)
      return verified.error();
    return bytes;
  }

  updates::HttpGet package_request(const DownloadChunk& on_chunk) const {
    return {entry_.url, "application/octet-stream", kMaxPackageBytes, prepared_->settings.download_deadline, on_chunk};
  }

  // After the signature check of the package: its outcome, then the trusted comment it covers.
  Status checked(Status signature) const {
    auto failed = [&](const std::string& why) {
      return Error{fmt::format("the update package of v{} failed its signature check: {}", manifest_.version, why)};
    };
    if (!signature) return failed(signature.error().text);
    // For package harvelo, version 0.1.14 and target linux-x86_64 the expected text is exactly
    // "harvelo 0.1.14 linux-x86_64"; the signature outcome is looked at first, so the comment is
    // judged only after the global signature has covered it.
    const std::string expected =
        fmt::format("{} {} {}", prepared_->settings.package_name, manifest_.version, prepared_->settings.target);
    if (signature_.trusted_comment != expected)
      return failed(fmt::format("its trusted comment is \"{}\", not \"{}\"", signature_.trusted_comment, expected));
    return {};
  }

  Status install(std::span<const uint8_t> bytes) override {
    return install_executable(prepared_->settings.executable, bytes);
  }

  // The package goes straight into the new executable's file and through the signature check as
  // it arrives; the file replaces the running one only once both are complete and right.
  Status download_and_install(const DownloadChunk& on_chunk, const DownloadFinished& on_finished) override {
    auto target = NewExecutable::create(prepared_->settings.executable);
    if (!target) return target.error();
    // Each block is hashed before it is written; if a write fails, the callback stores the reason
    // in why and returns false to stop the transfer.
    minisign::StreamVerifier verifier(prepared_->key, signature_);
    updates::HttpGet get = package_request(on_chunk);
    auto fetched = updates::http_get_to(prepared_->http, get, [&](std::span<const uint8_t> block, std::string& why) {
      verifier.update(block);
      if (auto written = target.value()->write(block); !written) {
        why = written.error().text;
        return false;
      }
      return true;
    });
    // Returning here leaves the running executable untouched; the partial file goes away with
    // target.
    if (!fetched) return fetched.error();
    if (on_finished) on_finished();
    // replace is reached only after both the signature and the trusted comment are accepted.
    if (auto verified = checked(verifier.finish()); !verified) return verified;
    return target.value()->replace();
  }

 private:
  std::shared_ptr<const Prepared> prepared_;
  updates::Manifest manifest_;
  updates::PlatformEntry entry_;
  minisign::Signature signature_;
};

class HttpsUpdater final : public Updater {
 public:
  explicit HttpsUpdater(std::shared_ptr<const Prepared> prepared) : prepared_(std::move(prepared)) {}

  Result<std::shared_ptr<UpdateHandle>> check() override {
    // Each failing endpoint overwrites this, so when none answers, the last endpoint's error is
    // returned.
    Error last{"no update endpoint answered"};
    for (const auto& endpoint : prepared_->settings.endpoints) {
      auto body = updates::http_get(prepared_->http,
                                    {endpoint, "application/json", updates::kMaxManifestBytes, kManifestTimeout, {}});
      if (!body) {
        last = body.error();
        continue;
      }
      // The first endpoint that returns a body decides the outcome; a malformed or refused
      // manifest there is returned as an error, and the remaining endpoints are not tried.
      return evaluate(std::string_view(reinterpret_cast<const char*>(body.value().data()), body.value().size()));
    }
    return last;
  }

 private:
  Result<std::shared_ptr<UpdateHandle>> evaluate(std::string_view text) const {
    auto manifest = updates::parse_manifest(text);
    if (!manifest) return manifest.error();
    // A version that is not newer by semantic-version precedence gives an empty handle, meaning up
    // to date. Running 0.1.14 or 0.2.0 against a 0.1.14 manifest returns nullptr, and its platform
    // entries are never examined.
    if (compare_precedence(manifest.value().parsed_version, prepared_->current) <= 0)
      return std::shared_ptr<UpdateHandle>{};
    const std::string& target = prepared_->settings.target;
    auto entry = manifest.value().platforms.find(target);
    if (entry == manifest.value().platforms.end())
      return Error{
          fmt::format("the update manifest of v{} has no entry for the platform {}", manifest.value().version, target)};
    // The package address gets the same https requirement that make_updater applies to endpoints.
    if (!entry->second.url.starts_with("https://"))
      return Error{fmt::format("the update manifest's package address for {} is not an https:// address", target)};
    // Decoded now, so a broken signature is reported by check, before any download starts.
    auto signature = minisign::decode_signature(entry->second.signature);
    if (!signature)
      return Error{
          fmt::format("the update manifest's signature for {} is unusable: {}", target, signature.error().text)};
    // Copied out before the manifest is moved into the Update, because entry points into that
    // manifest's map.
    updates::PlatformEntry chosen = entry->second;
    return std::shared_ptr<UpdateHandle>(std::make_shared<Update>(prepared_, std::move(manifest.value()),
                                                                  std::move(chosen), std::move(signature.value())));
  }

  std::shared_ptr<const Prepared> prepared_;
};

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(UpdaterFactory factory, std::filesystem::path executable)
      : factory_(std::move(factory)), executable_(std::move(executable)) {}
  std::string_view name() const override { return "updater"; }
  Status setup(const AppHandle&) override {
    // The number of removed files is ignored and set-up always succeeds; with the empty path of a
    // test factory, nothing is scanned.
    if (!executable_.empty()) (void)remove_leftover_updates(executable_);
    return {};
  }
  // A check or download still waiting on a server would hold up the end of the process.
  void on_exit(const AppHandle&) override { updates::abandon_requests(); }
  // With the default factory, each call reads the settings again and builds a new updater.
  Result<std::shared_ptr<Updater>> make(const AppHandle& app) const { return factory_(app); }

 private:
  UpdaterFactory factory_;
  std::filesystem::path executable_;  // whose leftover temporary copies set-up removes; may be empty
};

// An absent member and a member of any other type both give an empty string.
std::string text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

UpdaterSettings updater_settings(const Context& context) {
  UpdaterSettings s;
  const Json empty = Json::object();
  auto found = context.plugin_config.find("updater");
  const Json& config = found != context.plugin_config.end() && found->is_object() ? *found : empty;
  if (auto endpoints = config.find("endpoints"); endpoints != config.end() && endpoints->is_array()) {
    // A non-string entry is kept as its JSON text, so 5 becomes "5", which make_updater then
    // refuses as not https.
    for (const auto& e : *endpoints) s.endpoints.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  s.pubkey = text_at(config, "pubkey");
  if (auto windows = config.find("windows"); windows != config.end() && windows->is_object()) {
    // A missing or empty installMode leaves the default "passive".
    if (auto mode = text_at(*windows, "installMode"); !mode.empty()) s.install_mode = mode;
  }
  s.extra_ca_file = text_at(config, "extraCaFile");
  // Only an unsigned integer from 1 up to the default of 900 seconds is taken; 0, negative
  // numbers, larger values and fractions all leave the default in place.
  if (auto deadline = config.find("downloadDeadlineSecs");
      deadline != config.end() && deadline->is_number_unsigned() && deadline->get<uint64_t>() > 0 &&
      deadline->get<uint64_t>() <= static_cast<uint64_t>(kPackageDownloadDeadline.count()))
    s.download_deadline = std::chrono::seconds(deadline->get<uint64_t>());
  s.current_version = context.package.version;
  s.target = std::string(updates::current_target());
  // The crate name is preferred and the product name is used only when it is empty; the chosen
  // name feeds both the user agent and the expected trusted comment.
  const std::string& name =
      context.package.crate_name.empty() ? context.package.product_name : context.package.crate_name;
  s.user_agent = fmt::format("{}/{}", name, context.package.version);
  s.package_name = name;
  s.executable = executable_path();
  return s;
}

Result<std::shared_ptr<Updater>> make_updater(const UpdaterSettings& settings) {
  // The checks run in this order and the first failure is returned: endpoints, public key, current
  // version, install mode, executable, package name.
  if (settings.endpoints.empty()) return Error{"the updater has no endpoint configured"};
  for (const auto& endpoint : settings.endpoints)
    if (!endpoint.starts_with("https://")) return Error{std::string(kInsecureEndpoint)};
  auto key = minisign::decode_public_key(settings.pubkey);
  if (!key) return Error{fmt::format("the updater's public key is unusable: {}", key.error().text)};
  auto current = parse_semver(settings.current_version);
  if (!current) return current.error();
  // Only these three modes are accepted; the comparison is case-sensitive.
  if (settings.install_mode != "passive" && settings.install_mode != "basicUi" && settings.install_mode != "quiet")
    return Error{fmt::format("unknown updater install mode \"{}\"", settings.install_mode)};
  if (settings.executable.empty()) return Error{"the running executable is unknown"};
  if (settings.package_name.empty()) return Error{"the updater has no package name"};
  auto prepared = std::make_shared<Prepared>();
  prepared->settings = settings;
  prepared->key = key.value();
  prepared->current = current.value();
  prepared->http.user_agent = settings.user_agent;
  prepared->http.extra_ca_file = settings.extra_ca_file;
  return std::shared_ptr<Updater>(std::make_shared<HttpsUpdater>(std::move(prepared)));
}

namespace {

// The temporary copies of an installation: "." + the executable's name + ".update-" + six
// characters (mkostemp's), in its folder.
std::string temp_prefix(const std::filesystem::path& executable) {
  // For /opt/harvelo/harvelo this gives ".harvelo.update-", so a temporary copy has a 22-character
  // name.
  return "." + executable.filename().string() + ".update-";
}
constexpr size_t kTempSuffixLength = 6;

std::filesystem::path folder_of(const std::filesystem::path& executable) {
  std::filesystem::path dir = executable.parent_path();
  // A bare file name has an empty parent, which is read as the current folder.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

size_t remove_leftover_updates(const std::filesystem::path& executable) {
  const std::filesystem::path dir = folder_of(executable);
  // O_NOFOLLOW refuses a folder path whose last component is a symbolic link; if the folder cannot
  // be opened or listed, nothing is removed and 0 is returned.
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!opened.valid()) return 0;
  DIR* listing = ::fdopendir(opened.get());
  if (listing == nullptr) return 0;
  // After fdopendir the descriptor belongs to the listing, so the UniqueFd gives it up and
  // closedir releases both.
  const int dir_fd = opened.release();  // closed with the listing
  const std::string prefix = temp_prefix(executable);
  std::vector<std::string> ours;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    // The cheap name filter comes first, an exact length and the prefix, so only names of the
    // prefix plus six characters reach fstatat.
    if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) continue;
    struct stat st {};
    // Only regular files of this user: a link or anything else of that name is left alone.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ours.emplace_back(name);
  }
  size_t removed = 0;
  // Names are collected before any unlink, because POSIX leaves it unspecified whether readdir
  // reports entries removed while the listing is read.
  for (const auto& name : ours) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++removed;
      log::info("updater", "removed {}, left by an update that did not finish", (dir / name).string());
    }
  }
  ::closedir(listing);
  return removed;
}

NewExecutable::NewExecutable(const std::filesystem::path& executable)
    : executable_(executable), file_(executable, temp_prefix(executable)) {}

Result<std::unique_ptr<NewExecutable>> NewExecutable::create(const std::filesystem::path& executable) {
  // Built with new because the constructor is private; the FileReplacement made by the constructor
  // reports a creation failure through failure(), which is checked here.
  std::unique_ptr<NewExecutable> created(new NewExecutable(executable));
  if (created->file_.failure()) return created->failure();
  return created;
}

Error NewExecutable::failure() const {
  const auto [step, err] = *file_.failure();
  const char* what = "write the update beside";
  // Maps the failed step to a message: Create names the folder, the other steps name the
  // executable, and Write and Close keep the default wording.
  switch (step) {
    case FileReplacement::Step::Create:
      return Error{
          fmt::format("cannot write the update into {}: {}", folder_of(executable_).string(), errno_text(err))};
    case FileReplacement::Step::Chmod: what = "make the update executable beside"; break;
    case FileReplacement::Step::Flush: what = "flush the update beside"; break;
    case FileReplacement::Step::Rename: what = "replace"; break;
    case FileReplacement::Step::Write:
    case FileReplacement::Step::Close: break;
  }
  return Error{fmt::format("cannot {} {}: {}", what, executable_.string(), errno_text(err))};
}

Status NewExecutable::write(std::span<const uint8_t> bytes) {
  // Once any step has failed, later writes and replace are refused with the same message instead
  // of touching the file again.
  if (file_.failure())
    return Error{fmt::format("cannot write the update beside {}: it failed before", executable_.string())};
  if (!file_.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return failure();
  return {};
}

Status NewExecutable::replace() {
  if (file_.failure())
    return Error{fmt::format("cannot write the update beside {}: it failed before", executable_.string())};
  // commit is given mode 0755; if it fails, the error is built from the step that FileReplacement
  // records.
  if (!file_.commit(0755)) return failure();
  return {};
}

Status install_executable(const std::filesystem::path& executable, std::span<const uint8_t> bytes) {
  auto target = NewExecutable::create(executable);
  if (!target) return target.error();
  if (auto written = target.value()->write(bytes); !written) return written;
  return target.value()->replace();
}

std::unique_ptr<Plugin> updater_plugin() {
  // The factory rereads the context's settings on every updater call, and the executable path
  // makes set-up clear leftover copies beside it.
  return std::make_unique<UpdaterPlugin>(
      [](const AppHandle& app) { return make_updater(updater_settings(app.context())); }, executable_path());
}

std::unique_ptr<Plugin> updater_plugin(UpdaterFactory factory) {
  return std::make_unique<UpdaterPlugin>(std::move(factory), std::filesystem::path());
}

Result<std::shared_ptr<Updater>> updater(const AppHandle& app) {
  // A plugin registered as "updater" but of another type fails the cast and gets the same
  // not-registered error.
  auto* plugin = dynamic_cast<const UpdaterPlugin*>(app.plugin("updater"));
  if (plugin == nullptr) return Error{"the updater plugin is not registered"};
  return plugin->make(app);
}

}  // namespace harvelo::fw
