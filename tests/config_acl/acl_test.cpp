/*
 * Checks the compiled ACL against the permission data files it is built from. Expected
 * independently rebuilds a map from each "plugin:<manifest>|<command>" key to the window labels
 * granted it, by walking capabilities.json through manifests.json, nested default sets included.
 * The tests compare that map, and several hand-written counts, with Acl's allow list,
 * Acl::allowed, compiled_acl_check and manifest_command_keys. A separate table spells out every
 * grant key by key, so a change in the data shows up as a single differing row. The remaining
 * tests cover literal cases, the refusal text, glob matching of window labels, and an Acl built
 * from custom allow and deny tables.
 */
#include "config/acl.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace harvelo::config {
namespace {

using Json = nlohmann::json;

// HARVELO_PERMISSIONS_DIR is supplied by the build. EXPECT is used here instead of ASSERT, which
// cannot return from a value-returning function, so a missing file is reported and the parse of
// the empty stream then throws.
Json load(const std::string& name) {
  std::ifstream in(std::string(HARVELO_PERMISSIONS_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  return Json::parse(in);
}

// Drops a leading "core:" so that core manifests share the plain plugin namespace. For example,
// "core:window" with "set_size" gives "plugin:window|set_size", while "autostart" with "enable"
// gives "plugin:autostart|enable".
std::string plugin_key(std::string manifest, const std::string& command) {
  if (manifest.rfind("core:", 0) == 0) manifest.erase(0, 5);
  return "plugin:" + manifest + "|" + command;
}

// The expectation, worked out here from the data files on their own terms: a map from command
// key to the labels granting it, one label per path that reaches the command.
class Expected {
 public:
  // Each permission of a capability is walked once per window label of that capability. A label
  // granted the same command along two paths is therefore recorded twice, and those duplicates are
  // what the per-key "main" entry counts measure later.
  Expected() : manifests_(load("manifests.json")) {
    for (const auto& cap : load("capabilities.json"))
      for (const auto& perm : cap["permissions"])
        for (const auto& label : cap["windows"]) reach(perm.get<std::string>(), "", label.get<std::string>());
  }

  // Every command key the manifests declare, whether or not anything grants it. A set is used so
  // the keys come out sorted.
  std::set<std::string> all_keys() const {
    std::set<std::string> keys;
    for (const auto& [manifest, body] : manifests_.items())
      for (const auto& c : body["commands"]) keys.insert(plugin_key(manifest, c.get<std::string>()));
    return keys;
  }

  // Linear scan of the labels recorded for key. A key that nothing reached counts as not granted.
  bool grants(const std::string& key, const std::string& label) const {
    auto it = grants_.find(key);
    if (it == grants_.end()) return false;
    for (const auto& l : it->second)
      if (l == label) return true;
    return false;
  }

  const std::map<std::string, std::vector<std::string>>& grants() const { return grants_; }

 private:
  // `id` is "<manifest>:<name>", a bare manifest name, or (inside a default set) a bare
  // permission name of `owner`.
  void reach(const std::string& id, const std::string& owner, const std::string& label) {
    std::string manifest = owner, name = id;
    // The whole-manifest lookup has to come before the colon split, because ids such as "core:app"
    // contain a colon yet name an entire manifest.
    if (manifests_.contains(id)) {
      manifest = id;
      name = "default";
    } else if (auto colon = id.find_last_of(':'); colon != std::string::npos) {
      manifest = id.substr(0, colon);
      name = id.substr(colon + 1);
    }
    // A bare name reached straight from a capability has no owner, so it fails this check.
    ASSERT_TRUE(manifests_.contains(manifest)) << id;
    if (name == "default") {
      // Each member of a default set is walked with this manifest as its owner. Members that are
      // themselves manifest names expand their own default sets in turn.
      for (const auto& member : manifests_[manifest]["default"]) reach(member.get<std::string>(), manifest, label);
      return;
    }
    // ASSERT in a void function leaves only the current call, so a deny permission stops that one
    // path and the rest of the walk goes on.
    ASSERT_EQ(name.rfind("allow-", 0), 0u) << "no window is granted a deny permission: " << id;
    // 6 is the length of "allow-".
    std::string command = name.substr(6);
    for (auto& c : command) c = c == '-' ? '_' : c;
    // push_back keeps duplicates and the order of discovery: capability order, then permission
    // order, then label order.
    grants_[plugin_key(manifest, command)].push_back(label);
  }

  Json manifests_;
  std::map<std::string, std::vector<std::string>> grants_;
};

// A function-local static, so the data files are read and walked once per test binary, on first
// use.
const Expected& expected() {
  static const Expected e;
  return e;
}

constexpr std::array<const char*, 3> kLabels = {"main", "pip", "settings"};

// Each pair holds the manifest's command count and the size of its default set. "core" declares no
// commands of its own but has nine default entries.
TEST(AclManifests, ShapeAndCommandKeys) {
  const Json manifests = load("manifests.json");
  const std::map<std::string, std::pair<size_t, size_t>> shape = {
      // commands, default-set size
      {"autostart", {3, 3}},      {"core", {0, 9}},
      {"core:app", {15, 8}},      {"core:event", {4, 4}},
      {"core:image", {5, 5}},     {"core:menu", {22, 22}},
      {"core:path", {8, 8}},      {"core:resources", {1, 1}},
      {"core:tray", {12, 12}},    {"core:webview", {18, 4}},
      {"core:window", {78, 28}},  {"log", {1, 1}},
      {"notification", {16, 16}}, {"os", {8, 7}},
      {"sentry", {3, 2}},         {"store", {14, 14}},
      {"updater", {4, 4}}};
  ASSERT_EQ(manifests.size(), 17u);
  size_t commands = 0;
  for (const auto& [key, body] : manifests.items()) {
    ASSERT_TRUE(shape.contains(key)) << key;
    EXPECT_EQ(body["commands"].size(), shape.at(key).first) << key;
    EXPECT_EQ(body["default"].size(), shape.at(key).second) << key;
    commands += body["commands"].size();
  }
  // The seventeen command counts add up to 212.
  EXPECT_EQ(commands, 212u);

  const auto keys = expected().all_keys();
  // 212 distinct keys means no two manifests produce the same key once "core:" has been dropped.
  EXPECT_EQ(keys.size(), 212u);
  auto compiled = manifest_command_keys();
  // Compared as sets, so the order in which the compiled list is produced does not matter.
  EXPECT_EQ(std::set<std::string>(compiled.begin(), compiled.end()), keys);
}

// Pins the resolved allow list: 148 keys, an empty deny list, and only local-origin entries. In
// each row the "main" entries come first, followed by at most one "pip" entry.
TEST(AclResolved, Counts) {
  Acl acl;
  EXPECT_TRUE(acl.deny_list().empty());
  ASSERT_EQ(acl.allow_list().size(), 148u);
  size_t entries = 0, main_entries = 0, pip_entries = 0, pip_keys = 0;
  std::map<size_t, size_t> keys_by_main_count;
  for (const auto& row : acl.allow_list()) {
    size_t m = 0, p = 0;
    bool pip_seen = false;
    for (const auto& e : row.entries) {
      EXPECT_EQ(e.origin, OriginKind::kLocal);
      if (e.window_pattern == "main") {
        EXPECT_FALSE(pip_seen) << row.key << ": main entries come first";
        ++m;
      } else {
        EXPECT_EQ(e.window_pattern, "pip") << row.key;
        pip_seen = true;
        ++p;
      }
    }
    EXPECT_GE(m, 1u) << row.key;
    EXPECT_LE(p, 1u) << row.key;
    entries += row.entries.size();
    main_entries += m;
    pip_entries += p;
    // Since every row has at most one pip entry, summing p also counts the keys that pip may call.
    pip_keys += p;
    ++keys_by_main_count[m];
  }
  EXPECT_EQ(entries, 249u);
  EXPECT_EQ(main_entries, 198u);
  EXPECT_EQ(pip_entries, 51u);
  EXPECT_EQ(pip_keys, 51u);
  // Trace: 104×1 + 38×2 + 6×3 = 198 main entries over 104 + 38 + 6 = 148 keys, and 198 + 51 = 249
  // entries in all.
  EXPECT_EQ(keys_by_main_count, (std::map<size_t, size_t>{{1, 104}, {2, 38}, {3, 6}}));
}

TEST(AclResolved, MatchesGrantListsEntryForEntry) {
  Acl acl;
  std::map<std::string, std::vector<std::string>> actual;
  std::string previous;
  for (const auto& row : acl.allow_list()) {
    // previous starts empty and must be strictly smaller than each key, so the allow list is
    // sorted, has no duplicate keys, and its first key is non-empty.
    EXPECT_LT(previous, row.key);
    previous = std::string(row.key);
    // Entries are kept with their order and duplicates, so the equality below checks both the
    // label order and the repeated grants against the data walk.
    for (const auto& e : row.entries) actual[std::string(row.key)].emplace_back(e.window_pattern);
  }
  EXPECT_EQ(actual, expected().grants());
}

// Covers all 212 keys against the three labels. For a local caller, both the Acl object and the
// compiled check must agree with the data walk, and both must refuse every call from another
// origin. The refusal text is checked for each refused local combination.
TEST(AclCheck, EveryManifestCommandForEveryLabel) {
  Acl acl;
  auto check = compiled_acl_check();
  for (const auto& key : expected().all_keys()) {
    for (const char* label : kLabels) {
      bool want = expected().grants(key, label);
      EXPECT_EQ(acl.allowed(key, label, true), want) << key << " in " << label;
      EXPECT_EQ(check(key, label, true), want) << key << " in " << label;
      EXPECT_FALSE(acl.allowed(key, label, false)) << key << " from another origin";
      EXPECT_FALSE(check(key, label, false)) << key << " from another origin";
      if (!want) {
        EXPECT_EQ(acl_refusal(key), "Command " + key + " not allowed by ACL");
      }
    }
  }
}

TEST(AclCheck, MainCommandsByPlugin) {
  std::map<std::string, int> by_plugin;
  for (const auto& row : Acl().allow_list()) {
    auto bar = row.key.find('|');
    // Offset 7 skips "plugin:", so the slice is the plugin name up to the '|'. These counts are
    // keys per plugin, not entries.
    ++by_plugin[std::string(row.key.substr(7, bar - 7))];
  }
  // The fifteen counts add up to 148. sentry is missing, so none of its commands is granted, and
  // the core manifests appear without their "core:" prefix.
  EXPECT_EQ(by_plugin, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"webview", 7},
                                                   {"window", 36},
                                                   {"autostart", 3},
                                                   {"log", 1},
                                                   {"notification", 16},
                                                   {"os", 7},
                                                   {"store", 14},
                                                   {"updater", 4}}));
}

TEST(AclCheck, PipCommandsExactly) {
  std::set<std::string> want;
  auto add = [&](const std::string& plugin, std::initializer_list<const char*> commands) {
    for (const char* c : commands) want.insert("plugin:" + plugin + "|" + c);
  };
  add("event", {"listen", "unlisten", "emit", "emit_to"});
  add("log", {"log"});
  add("notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                       "register_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions",
                       "show", "batch", "list_channels", "delete_channel", "create_channel", "permission_state"});
  add("store", {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries",
                "length", "reload", "save"});
  add("webview", {"webview_hide", "webview_show"});
  add("window",
      {"available_monitors", "current_monitor", "hide", "inner_size", "is_focused", "is_visible", "outer_position",
       "scale_factor", "set_always_on_top", "set_focus", "set_position", "set_size", "show", "start_dragging"});
  // 4 + 1 + 16 + 14 + 2 + 14 = 51 keys, matching the pip entry count in the Counts test.
  ASSERT_EQ(want.size(), 51u);
  Acl acl;
  std::set<std::string> got;
  // Only allow-list keys are tried, so got can contain only keys that some window is granted.
  for (const auto& row : acl.allow_list())
    if (acl.allowed(row.key, "pip", true)) got.insert(std::string(row.key));
  EXPECT_EQ(got, want);
}

// The grants written out key by key: every command "main" may call with the number of its
// entries, and whether "pip" may call it too. Swapping, adding or dropping one grant in the
// data files changes a row here.
struct WrittenGrant {
  const char* key;  // without the "plugin:" prefix
  // The number of "main" entries the key's allow row must hold, which is between 1 and 3 in the
  // table below.
  size_t main_entries;
  // Whether the row also holds the single "pip" entry.
  bool pip;
};

// Built once on first call, and kept in the same plugin order as MainCommandsByPlugin.
const std::vector<WrittenGrant>& written_grants() {
  static const std::vector<WrittenGrant> rows = {
      // app
      {"app|version", 2, false},
      {"app|name", 2, false},
      {"app|framework_version", 2, false},
      {"app|identifier", 2, false},
      {"app|bundle_type", 2, false},
      {"app|register_listener", 2, false},
      {"app|remove_listener", 2, false},
      {"app|supports_multiple_windows", 2, false},
      // event
      {"event|listen", 2, true},
      {"event|unlisten", 2, true},
      {"event|emit", 2, true},
      {"event|emit_to", 2, true},
      // image
      {"image|new", 1, false},
      {"image|from_bytes", 1, false},
      {"image|from_path", 1, false},
      {"image|rgba", 1, false},
      {"image|size", 1, false},
      // menu
      {"menu|new", 1, false},
      {"menu|append", 1, false},
      {"menu|prepend", 1, false},
      {"menu|insert", 1, false},
      {"menu|remove", 1, false},
      {"menu|remove_at", 1, false},
      {"menu|items", 1, false},
      {"menu|get", 1, false},
      {"menu|popup", 1, false},
      {"menu|create_default", 1, false},
      {"menu|set_as_app_menu", 1, false},
      {"menu|set_as_window_menu", 1, false},
      {"menu|text", 1, false},
      {"menu|set_text", 1, false},
      {"menu|is_enabled", 1, false},
      {"menu|set_enabled", 1, false},
      {"menu|set_accelerator", 1, false},
      {"menu|set_as_windows_menu_for_nsapp", 1, false},
      {"menu|set_as_help_menu_for_nsapp", 1, false},
      {"menu|is_checked", 1, false},
      {"menu|set_checked", 1, false},
      {"menu|set_icon", 1, false},
      // path
      {"path|resolve_directory", 1, false},
      {"path|resolve", 1, false},
      {"path|normalize", 1, false},
      {"path|join", 1, false},
      {"path|dirname", 1, false},
      {"path|extname", 1, false},
      {"path|basename", 1, false},
      {"path|is_absolute", 1, false},
      // resources
      {"resources|close", 1, false},
      // tray
      {"tray|new", 1, false},
      {"tray|get_by_id", 1, false},
      {"tray|remove_by_id", 1, false},
      {"tray|set_icon", 1, false},
      {"tray|set_menu", 1, false},
      {"tray|set_tooltip", 1, false},
      {"tray|set_title", 1, false},
      {"tray|set_visible", 1, false},
      {"tray|set_temp_dir_path", 1, false},
      {"tray|set_icon_as_template", 1, false},
      {"tray|set_icon_with_as_template", 1, false},
      {"tray|set_show_menu_on_left_click", 1, false},
      // webview
      {"webview|get_all_webviews", 2, false},
      {"webview|webview_position", 2, false},
      {"webview|webview_size", 2, false},
      {"webview|internal_toggle_devtools", 2, false},
      {"webview|create_webview_window", 1, false},
      {"webview|webview_hide", 1, true},
      {"webview|webview_show", 1, true},
      // window
      {"window|get_all_windows", 2, false},
      {"window|scale_factor", 2, true},
      {"window|inner_position", 2, false},
      {"window|outer_position", 3, true},
      {"window|inner_size", 3, true},
      {"window|outer_size", 2, false},
      {"window|is_fullscreen", 2, false},
      {"window|is_minimized", 2, false},
      {"window|is_maximized", 2, false},
      {"window|is_focused", 3, true},
      {"window|is_decorated", 2, false},
      {"window|is_resizable", 2, false},
      {"window|is_maximizable", 2, false},
      {"window|is_minimizable", 2, false},
      {"window|is_closable", 2, false},
      {"window|is_visible", 3, true},
      {"window|is_enabled", 2, false},
      {"window|title", 2, false},
      {"window|current_monitor", 3, true},
      {"window|primary_monitor", 2, false},
      {"window|monitor_from_point", 2, false},
      {"window|available_monitors", 3, true},
      {"window|cursor_position", 2, false},
      {"window|theme", 2, false},
      {"window|is_always_on_top", 2, false},
      {"window|activity_name", 2, false},
      {"window|scene_identifier", 2, false},
      {"window|internal_toggle_maximize", 2, false},
      {"window|hide", 1, true},
      {"window|show", 1, true},
      {"window|set_focus", 1, true},
      {"window|set_always_on_top", 1, true},
      {"window|set_position", 1, true},
      {"window|set_size", 1, true},
      {"window|start_dragging", 1, true},
      {"window|unminimize", 1, false},
      // autostart
      {"autostart|enable", 1, false},
      {"autostart|disable", 1, false},
      {"autostart|is_enabled", 1, false},
      // log
      {"log|log", 1, true},
      // notification
      {"notification|is_permission_granted", 1, true},
      {"notification|request_permission", 1, true},
      {"notification|notify", 1, true},
      {"notification|register_action_types", 1, true},
      {"notification|register_listener", 1, true},
      {"notification|cancel", 1, true},
      {"notification|get_pending", 1, true},
      {"notification|remove_active", 1, true},
      {"notification|get_active", 1, true},
      {"notification|check_permissions", 1, true},
      {"notification|show", 1, true},
      {"notification|batch", 1, true},
      {"notification|list_channels", 1, true},
      {"notification|delete_channel", 1, true},
      {"notification|create_channel", 1, true},
      {"notification|permission_state", 1, true},
      // os
      {"os|arch", 1, false},
      {"os|exe_extension", 1, false},
      {"os|family", 1, false},
      {"os|locale", 1, false},
      {"os|os_type", 1, false},
      {"os|platform", 1, false},
      {"os|version", 1, false},
      // store
      {"store|load", 1, true},
      {"store|get_store", 1, true},
      {"store|set", 1, true},
      {"store|get", 1, true},
      {"store|has", 1, true},
      {"store|delete", 1, true},
      {"store|clear", 1, true},
      {"store|reset", 1, true},
      {"store|keys", 1, true},
      {"store|values", 1, true},
      {"store|entries", 1, true},
      {"store|length", 1, true},
      {"store|reload", 1, true},
      {"store|save", 1, true},
      // updater
      {"updater|check", 1, false},
      {"updater|download", 1, false},
      {"updater|install", 1, false},
      {"updater|download_and_install", 1, false},
  };
  return rows;
}

TEST(AclWritten, MainKeysAndPipEntriesAsWrittenOut) {
  const auto& rows = written_grants();
  ASSERT_EQ(rows.size(), 148u);
  size_t pip_rows = 0;
  std::map<std::string, std::pair<size_t, size_t>> want;
  for (const auto& row : rows) {
    std::string key = std::string("plugin:") + row.key;
    // emplace returns false for a key already present, which catches a row written twice.
    EXPECT_TRUE(want.emplace(key, std::make_pair(row.main_entries, row.pip ? 1 : 0)).second) << key << " twice";
    pip_rows += row.pip ? 1 : 0;
  }
  ASSERT_EQ(pip_rows, 51u);

  Acl acl;
  std::map<std::string, std::pair<size_t, size_t>> got;
  for (const auto& row : acl.allow_list()) {
    auto& [main_count, pip_count] = got[std::string(row.key)];
    // Every pattern other than "main" is counted as pip; the Counts test already pins those
    // entries to exactly "pip".
    for (const auto& e : row.entries) (e.window_pattern == "main" ? main_count : pip_count) += 1;
  }
  EXPECT_EQ(got, want);

  auto check = compiled_acl_check();
  for (const auto& [key, counts] : want) {
    EXPECT_TRUE(check(key, "main", true)) << key;
    // "main" must pass every written key, while "pip" passes only where the row says so.
    EXPECT_EQ(check(key, "pip", true), counts.second == 1) << key;
  }
  // Every other command of the manifests is refused to both.
  for (const auto& key : manifest_command_keys()) {
    if (want.contains(std::string(key))) continue;
    EXPECT_FALSE(check(key, "main", true)) << key;
    EXPECT_FALSE(check(key, "pip", true)) << key;
  }
}

// Reused by the glob test, where key holds the window pattern and label the window name.
struct Case {
  const char* key;
  const char* label;
  bool allowed;
};

TEST(AclCheck, NamedCases) {
  // The plugin cases are exact matches: changing the case of the plugin, command or label, adding
  // a trailing space, using an unknown command or an empty label all refuse. The last three keys
  // have no plugin: prefix and are in none of the 148 allow rows, yet they pass for a local "pip",
  // "main" or "settings".
  const Case cases[] = {
      {"plugin:window|set_size", "main", true},
      {"plugin:window|set_size", "pip", true},
      {"plugin:window|unminimize", "main", true},
      {"plugin:window|unminimize", "pip", false},
      {"plugin:window|get_all_windows", "pip", false},
      {"plugin:window|internal_toggle_maximize", "pip", false},
      {"plugin:window|internal_toggle_maximize", "main", true},
      {"plugin:window|start_dragging", "pip", true},
      {"plugin:window|close", "main", false},
      {"plugin:window|maximize", "main", false},
      {"plugin:webview|webview_close", "main", false},
      {"plugin:sentry|envelope", "main", false},
      {"plugin:sentry|breadcrumb", "pip", false},
      {"plugin:sentry|event", "main", false},
      {"plugin:app|version", "main", true},
      {"plugin:app|version", "pip", false},
      {"plugin:app|framework_version", "main", true},
      {"plugin:app|app_show", "main", false},
      {"plugin:os|hostname", "main", false},
      {"plugin:os|version", "main", true},
      {"plugin:Window|set_size", "main", false},
      {"plugin:window|Set_size", "pip", false},
      {"plugin:window|set_size ", "main", false},
      {"plugin:window|teleport", "main", false},
      {"plugin:window|set_size", "Main", false},
      {"plugin:window|set_size", "", false},
      {"set_pip_geometry", "pip", true},
      {"install_update", "main", true},
      {"quit_app", "settings", true},
  };
  Acl acl;
  for (const auto& c : cases) EXPECT_EQ(acl.allowed(c.key, c.label, true), c.allowed) << c.key << " in " << c.label;
  // Even these unprefixed commands are refused when the caller is not local.
  EXPECT_FALSE(acl.allowed("set_pip_geometry", "pip", false));
}

TEST(AclCheck, RefusalText) {
  // The refusal text repeats the key exactly as it was given, wrong case included.
  EXPECT_EQ(acl_refusal("plugin:window|unminimize"), "Command plugin:window|unminimize not allowed by ACL");
  EXPECT_EQ(acl_refusal("plugin:Window|show"), "Command plugin:Window|show not allowed by ACL");
}

TEST(AclPatterns, Glob) {
  // These cases show shell-style matching: * matches any run, including an empty one, ? matches
  // exactly one character, and [...] is a set with ! for negation and ranges. An unclosed [ is
  // matched literally. "aXbYbZ" fails "a*b*c" because no c follows the last b.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"*", "anything", true},
      {"*", "", true},
      {"pip-*", "pip-2", true},
      {"pip-*", "pip", false},
      {"?ip", "pip", true},
      {"?ip", "ip", false},
      {"[mp]ain", "main", true},
      {"[mp]ain", "rain", false},
      {"[!m]ain", "rain", true},
      {"[!m]ain", "main", false},
      {"w[0-9]", "w7", true},
      {"w[0-9]", "wx", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"[ab", "[ab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(window_pattern_matches(c.key, c.label), c.allowed) << c.key << " ~ " << c.label;
}

TEST(AclPatterns, CustomTablesWithWildcardAndDeny) {
  static constexpr GrantEntry kAny[] = {{"pip-*", OriginKind::kLocal}};
  static constexpr GrantEntry kDenyTwo[] = {{"pip-2", OriginKind::kLocal}};
  const GrantRow allow[] = {{"plugin:window|show", kAny}};
  const GrantRow deny[] = {{"plugin:window|show", kDenyTwo}};
  // A deny entry overrides a matching allow entry, so pip-2 is refused even though pip-* grants
  // it.
  Acl acl(allow, deny);
  EXPECT_TRUE(acl.allowed("plugin:window|show", "pip-1", true));
  EXPECT_FALSE(acl.allowed("plugin:window|show", "pip-2", true));
  EXPECT_FALSE(acl.allowed("plugin:window|show", "main", true));
  EXPECT_FALSE(acl.allowed("plugin:window|show", "pip-1", false));
  // allow_entries returns the entries of a key's allow row, and an empty result for a key that has
  // no row.
  EXPECT_EQ(acl.allow_entries("plugin:window|show").size(), 1u);
  EXPECT_TRUE(acl.allow_entries("plugin:window|hide").empty());
}

}  // namespace
}  // namespace harvelo::config
