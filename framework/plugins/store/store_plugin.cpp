/*
 * Implements the store commands the pages call. load resolves a path given by a page inside the
 * data folder and reads the JSON object found there over the given defaults, moving a damaged file
 * aside first. It then registers a Store under a new resource id. Later commands find the store by
 * that id, read or change its `data`, and mark it dirty. save writes the whole object through
 * write_atomically. Dirty stores are also saved on close, at exit, before a restart and in the
 * destructor. Every command and save_unsaved takes the same mutex, and loading a path whose file
 * is already open returns the existing id.
 */
#include "framework/plugins/store/store_plugin.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/json.hpp"
#include "framework/log.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/log/log_plugin.hpp"
#include "framework/posix.hpp"

namespace harvelo::fw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "store";
using Rid = std::uint32_t;

// ---- arguments -------------------------------------------------------------------------------

// The store commands' own readers beside the shared ones.
Result<Rid> rid_arg(const Args& args) {
  // Accepts an unsigned JSON number up to UINT32_MAX, or a signed one in 0..0xFFFFFFFF. For
  // example 7 gives 7; -1 and 4294967296 fail both checks and get "invalid value"; "7" or 1.5 are
  // not integers and get "invalid type".
  auto found = args.required("rid");
  if (!found) return found.error();
  const Json& v = *found.value();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) return static_cast<Rid>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= INT64_C(0xFFFFFFFF))
    return static_cast<Rid>(v.get<std::int64_t>());
  if (v.is_number_integer()) return args.error("rid", fmt::format("invalid value: {}, expected u32", describe(v)));
  return args.error("rid", fmt::format("invalid type: {}, expected u32", describe(v)));
}

// The `defaults` of the optional `options` object: an empty object when not given.
Result<Json> defaults_arg(const Args& args) {
  // Both a missing or null `options` and a missing or null `defaults` give {}. A non-object at
  // either level is an error naming `options`.
  auto found = args.find("options");
  if (!found) return found.error();
  const Json* options = found.value();
  if (options == nullptr || options->is_null()) return Json::object();
  if (!options->is_object())
    return args.error("options", fmt::format("invalid type: {}, expected a map", describe(*options)));
  auto it = options->find("defaults");
  if (it == options->end() || it->is_null()) return Json::object();
  if (!it->is_object()) {
    return args.error("options", fmt::format("invalid type: {}, expected a map for `defaults`", describe(*it)));
  }
  return *it;
}

// ---- files -----------------------------------------------------------------------------------

// The file of store `name` inside `dir`. `name` comes from a page: it must be a relative path whose
// every component is a plain name, so it can never leave `dir`.
Result<fs::path> resolve_store_path(const fs::path& dir, const std::string& name) {
  auto refuse = [&](std::string_view reason) {
    return Error{fmt::format("invalid store path {}: {}", json_quoted(name), reason)};
  };
  if (name.empty()) return refuse("the path is empty");
  if (name.find('\0') != std::string::npos) return refuse("the path contains a NUL character");
  // Safe to index: the empty name was refused above.
  if (name.front() == '/') return refuse("absolute paths are not allowed");
  size_t depth = 0;
  // `<=` lets a trailing slash produce a last, empty component. "a/" gives "a", then start == size
  // and an empty part, so it is refused; "a//b" is refused the same way.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part.empty()) return refuse("the path has an empty component");
    if (part == "." || part == "..") return refuse("the path must stay inside the application data folder");
    // "a/b/c/d.json" is 4 components and passes; "a/b/c/d/e" reaches depth 5 and is refused.
    if (++depth > kMaxStorePathDepth)
      return refuse(fmt::format("the path has more than {} components", kMaxStorePathDepth));
    // Only the first component is checked, so "logs/x" is refused while "x/logs" is allowed.
    if (depth == 1 &&
        std::find(kReservedDataFolders.begin(), kReservedDataFolders.end(), part) != kReservedDataFolders.end())
      return refuse(fmt::format("{} is a folder of the application's own", json_quoted(std::string(part))));
    start = end + 1;
  }
  // The name is validated before this check, so a bad name is reported as such even when no data
  // folder is known.
  if (dir.empty()) return Error{fmt::format("no application data folder was found for store {}", json_quoted(name))};
  return dir / name;
}

// What reading a store file found.
struct FileRead {
  // A file that exists but is damaged also leaves data unset, with damage explaining why.
  std::optional<Json> data;  // unset: there is no file
  std::string damage;        // set: the file is there but cannot be used as it is
};

// Reads `file` without ever waiting on it (see read_regular_file).
Result<FileRead> read_store_file(const fs::path& file) {
  auto read = read_regular_file(file, kMaxStoreFileBytes);
  if (!read) return read.error();
  switch (read.value().found) {
    // A missing file is neither data nor damage; load then starts from the defaults.
    case FileText::Found::Nothing: return FileRead{};
    case FileText::Found::SymbolicLink: return FileRead{std::nullopt, "it is a symbolic link"};
    case FileText::Found::NotRegular: return FileRead{std::nullopt, "not a regular file"};
    case FileText::Found::TooLarge:
      return FileRead{std::nullopt, fmt::format("larger than {} bytes", kMaxStoreFileBytes)};
    case FileText::Found::Text: break;
  }
  auto parsed = parse_store_text(read.value().text);
  // Text that is not a JSON object counts as damage, so it is moved aside rather than failing the
  // load.
  if (!parsed) return FileRead{std::nullopt, parsed.error().text};
  return FileRead{std::move(parsed).value(), {}};
}

// The data of `file` (nullopt: no file). A damaged file is moved aside, which is logged, and
// reads as no file; an error only when the file cannot be read or moved.
Result<std::optional<Json>> read_or_set_aside(const fs::path& file, const std::string& name) {
  auto fail = [&](const std::string& reason) {
    std::string text = fmt::format("failed to load store {}: {}", name, reason);
    log::warn(kTarget, "{}", text);
    return Error{std::move(text)};
  };
  auto read = read_store_file(file);
  if (!read) return fail(read.error().text);
  // No damage: either the parsed object or nullopt for a missing file.
  if (read.value().damage.empty()) return std::move(read.value().data);
  auto moved = move_aside(file);
  if (!moved) return fail(fmt::format("{}; it could not be moved aside: {}", read.value().damage, moved.error().text));
  log::warn(kTarget, "store {} was unusable ({}); moved aside to {}, starting empty", name, read.value().damage,
            moved.value().string());
  // An empty optional, so the caller starts from the defaults as if there were no file.
  return std::optional<Json>();
}

// ---- the plugin ------------------------------------------------------------------------------

struct Store {
  // Used only in messages; `file` is what identifies the store.
  std::string name;  // the path as the page gave it
  fs::path file;
  // Kept after load so reset and reload can start over from it.
  Json defaults = Json::object();
  Json data = Json::object();
  // Set by set, delete (when a key went), clear and reset; cleared only by a successful save or a
  // reload.
  bool dirty = false;
};

// Written compactly, and refused (the file on disk staying as it was) when it would be larger
// than the loader accepts.
Status save_store(Store& store) {
  // The limit is one byte below kMaxStoreFileBytes to leave room for the newline added below. For
  // example, a 4 MiB limit allows 4194303 bytes of JSON plus the newline.
  auto dumped = dump_within(store.data, kMaxStoreFileBytes - 1);
  if (!dumped)
    return Error{
        fmt::format("failed to save store {}: its data is larger than {} bytes", store.name, kMaxStoreFileBytes)};
  std::string text = std::move(dumped).value();
  text += '\n';
  // Written with mode 0600.
  if (auto written = write_atomically(store.file, text, 0600); !written) {
    return Error{fmt::format("failed to save store {}: {}", store.name, written.error().text)};
  }
  // Cleared only on success, so a failed save is tried again by close, at exit or before a
  // restart.
  store.dirty = false;
  return {};
}

class StorePlugin final : public TablePlugin {
 public:
  // The command table is built before dir_ is set, but its lambdas capture only `this`. Copying is
  // deleted because those lambdas would still point at the original.
  explicit StorePlugin(fs::path directory) : TablePlugin("store", commands(this)), dir_(std::move(directory)) {}
  StorePlugin(const StorePlugin&) = delete;
  StorePlugin& operator=(const StorePlugin&) = delete;

  // The application is ending: keep what the pages changed but did not save.
  ~StorePlugin() override {
    // An exception escaping a destructor would end the program, so a failing save here is dropped.
    try {
      save_unsaved();
    } catch (...) {
    }
  }
  // After a successful save nothing is dirty, so the destructor's later save_unsaved writes
  // nothing again.
  void on_exit(const AppHandle&) override { save_unsaved(); }
  // The restarted program reads what the pages changed.
  void release_for_restart() override { save_unsaved(); }

  Status setup(const AppHandle& app) override {
    // Until setup fills dir_, resolve_store_path refuses every path because no folder is known.
    if (dir_.empty()) dir_ = logplugin::app_data_dir(app.context().identifier);
    return {};
  }

 private:
  // Every command runs under the plugin's lock.
  static CommandTable commands(StorePlugin* self) {
    using Handler = Result<Json> (StorePlugin::*)(const Args&);
    const std::pair<const char*, Handler> handlers[] = {
        {"load", &StorePlugin::load},       {"get_store", &StorePlugin::get_store},
        {"get", &StorePlugin::get},         {"set", &StorePlugin::set},
        {"has", &StorePlugin::has},         {"delete", &StorePlugin::erase},
        {"clear", &StorePlugin::clear},     {"reset", &StorePlugin::reset},
        {"keys", &StorePlugin::keys},       {"values", &StorePlugin::values},
        {"entries", &StorePlugin::entries}, {"length", &StorePlugin::length},
        {"reload", &StorePlugin::reload},   {"save", &StorePlugin::save},
        {"close", &StorePlugin::close},
    };
    CommandTable table;
    for (const auto& entry : handlers) {
      table.emplace(entry.first, [self, handler = entry.second](const Call& call) {
        // std::mutex is not recursive, so a handler must never call save_unsaved or another locked
        // entry point.
        std::lock_guard lock(self->mutex_);
        return (self->*handler)(call.args);
      });
    }
    return table;
  }

  void save_unsaved() {
    std::lock_guard lock(mutex_);
    for (auto& [rid, store] : stores_) {
      if (!store.dirty) continue;
      if (auto saved = save_store(store); !saved) log::warn(kTarget, "{}", saved.error().text);
    }
  }

  // Compares paths lexically. Since names are validated and dir_ is fixed after setup, the same
  // name always gives the same path.
  Store* find_by_file(const fs::path& file) {
    for (auto& [rid, store] : stores_)
      if (store.file == file) return &store;
    return nullptr;
  }

  std::optional<Rid> rid_of(const Store* wanted) const {
    for (const auto& [rid, store] : stores_)
      if (&store == wanted) return rid;
    return std::nullopt;
  }

  Result<Store*> store_arg(const Args& args) {
    auto rid = rid_arg(args);
    if (!rid) return rid.error();
    auto it = stores_.find(rid.value());
    if (it == stores_.end()) return Error{fmt::format("resource id {} is invalid", rid.value())};
    return &it->second;
  }

  // Reaching an existing store returns its id unchanged: the defaults of this second load are
  // ignored, and the file is not read again.
  Result<Json> load(const Args& args) {
    auto name = args.string("path");
    if (!name) return name.error();
    auto defaults = defaults_arg(args);
    if (!defaults) return defaults.error();
    auto file = resolve_store_path(dir_, name.value());
    if (!file) return file.error();
    if (Store* existing = find_by_file(file.value())) return Json(*rid_of(existing));

    auto read = read_or_set_aside(file.value(), name.value());
    if (!read) return read.error();
    // defaults is copied into both `defaults` and `data`, so later changes to data leave the
    // defaults for reset.
    Store store{name.value(), file.value(), defaults.value(), defaults.value(), false};
    // update replaces top-level keys only. Defaults {"a":1,"b":2} with file {"b":3} give
    // {"a":1,"b":3}.
    if (read.value()) store.data.update(*read.value());
    // Ids start at 1 and only grow, so a closed store's id is not handed out again.
    Rid rid = next_rid_++;
    stores_.emplace(rid, std::move(store));
    return Json(rid);
  }

  Result<Json> get_store(const Args& args) {
    auto name = args.string("path");
    if (!name) return name.error();
    auto file = resolve_store_path(dir_, name.value());
    if (!file) return file.error();
    if (Store* existing = find_by_file(file.value())) return Json(*rid_of(existing));
    // Null when the file is not open; this never reads the disk.
    return Json(nullptr);
  }

  Result<Json> get(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    auto key = args.string("key");
    if (!key) return key.error();
    const Json& data = store.value()->data;
    auto it = data.find(key.value());
    // A pair [value, found], so a key holding null is told apart from a missing key.
    if (it == data.end()) return Json::array({nullptr, false});
    return Json::array({*it, true});
  }

  Result<Json> set(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    auto key = args.string("key");
    if (!key) return key.error();
    auto value = args.value("value");
    if (!value) return value.error();
    // operator[] inserts the key or replaces its value.
    store.value()->data[key.value()] = std::move(value).value();
    store.value()->dirty = true;
    return Json(nullptr);
  }

  Result<Json> has(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    auto key = args.string("key");
    if (!key) return key.error();
    return Json(store.value()->data.contains(key.value()));
  }

  Result<Json> erase(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    auto key = args.string("key");
    if (!key) return key.error();
    bool removed = store.value()->data.erase(key.value()) > 0;
    // Deleting a missing key returns false and leaves the store clean.
    if (removed) store.value()->dirty = true;
    return Json(removed);
  }

  Result<Json> clear(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    // Unlike reset, this leaves an empty object, not the defaults.
    store.value()->data = Json::object();
    store.value()->dirty = true;
    return Json(nullptr);
  }

  Result<Json> reset(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    store.value()->data = store.value()->defaults;
    store.value()->dirty = true;
    return Json(nullptr);
  }

  Result<Json> keys(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    Json out = Json::array();
    for (const auto& item : store.value()->data.items()) out.push_back(item.key());
    return out;
  }

  Result<Json> values(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    Json out = Json::array();
    for (const auto& item : store.value()->data.items()) out.push_back(item.value());
    return out;
  }

  Result<Json> entries(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    Json out = Json::array();
    for (const auto& item : store.value()->data.items()) out.push_back(Json::array({item.key(), item.value()}));
    return out;
  }

  Result<Json> length(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    return Json(store.value()->data.size());
  }

  // Reads the file again, dropping unsaved changes; a file that cannot be read leaves them.
  Result<Json> reload(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    Store& s = *store.value();
    auto read = read_store_file(s.file);
    // A read error or a damaged file both count as failure here; unlike load, a damaged file is
    // not moved aside.
    std::string failure = !read ? read.error().text : read.value().damage;
    if (!failure.empty()) {
      std::string text = fmt::format("failed to reload store {}: {}", s.name, failure);
      log::warn(kTarget, "{}", text);
      return Error{std::move(text)};
    }
    // The same merge as load. A missing file leaves just the defaults, and the store counts as
    // saved.
    s.data = s.defaults;
    if (read.value().data) s.data.update(*read.value().data);
    s.dirty = false;
    return Json(nullptr);
  }

  Result<Json> save(const Args& args) {
    auto store = store_arg(args);
    if (!store) return store.error();
    if (auto saved = save_store(*store.value()); !saved) {
      log::warn(kTarget, "{}", saved.error().text);
      // dirty stays set, so a later close or exit tries again.
      return saved.error();
    }
    return Json(nullptr);
  }

  // Releases the resource id; unsaved changes are written first (best effort, as at exit).
  Result<Json> close(const Args& args) {
    auto rid = rid_arg(args);
    if (!rid) return rid.error();
    auto it = stores_.find(rid.value());
    if (it == stores_.end()) return Error{fmt::format("resource id {} is invalid", rid.value())};
    if (it->second.dirty) {
      // A failed save is only logged. The store is closed anyway, and its unsaved changes are
      // lost.
      if (auto saved = save_store(it->second); !saved) log::warn(kTarget, "{}", saved.error().text);
    }
    stores_.erase(it);
    return Json(nullptr);
  }

  fs::path dir_;
  // Guards stores_ and next_rid_ for every command and for save_unsaved.
  std::mutex mutex_;
  std::map<Rid, Store> stores_;
  Rid next_rid_ = 1;
};

}  // namespace

Result<Json> parse_store_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  // For example, the text [1] gives "expected a JSON object, found array" (type_name permitting).
  if (!parsed.value().is_object())
    return Error{fmt::format("expected a JSON object, found {}", parsed.value().type_name())};
  return parsed;
}

std::unique_ptr<Plugin> store_plugin() {
  // The empty path is replaced with the application's data folder in setup.
  return std::make_unique<StorePlugin>(fs::path());
}
std::unique_ptr<Plugin> store_plugin(std::filesystem::path directory) {
  return std::make_unique<StorePlugin>(std::move(directory));
}

}  // namespace harvelo::fw
