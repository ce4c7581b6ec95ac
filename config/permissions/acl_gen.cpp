// Build-time tool: resolves the window grant lists against the permission manifests and writes
// the resulting allow/deny tables as C++ source.
//
//   harvelo_acl_gen <manifests.json> <capabilities.json> <output.inc>
//
// A manifest holds its commands and its default set; every command X has exactly the two
// permissions allow-X and deny-X (X written with hyphens). A permission identifier is
// "<key>:<name>", or the key alone for its default set. Default-set members without a colon
// belong to the manifest that holds the set.
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

struct Manifest {
  std::vector<std::string> commands;
  std::set<std::string> command_set;
  std::vector<std::string> default_set;
};

struct Entry {
  std::string window;
};

using Table = std::map<std::string, std::vector<Entry>>;

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

Json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot open " + path);
  try {
    return Json::parse(in);
  } catch (const Json::exception& e) {
    fail(path + ": " + e.what());
  }
}

std::string command_key(const std::string& manifest_key, const std::string& command) {
  std::string_view plugin = manifest_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return "plugin:" + std::string(plugin) + "|" + command;
}

class Resolver {
 public:
  explicit Resolver(const Json& manifests) {
    if (!manifests.is_object()) fail("manifests: expected an object");
    for (const auto& [key, value] : manifests.items()) {
      Manifest m;
      for (const auto& c : value.at("commands")) {
        auto name = c.get<std::string>();
        if (name.empty() || name.find('-') != std::string::npos || name.find('|') != std::string::npos)
          fail("manifest " + key + ": bad command name '" + name + "'");
        if (!m.command_set.insert(name).second) fail("manifest " + key + ": duplicate command " + name);
        m.commands.push_back(name);
      }
      for (const auto& p : value.at("default")) m.default_set.push_back(p.get<std::string>());
      manifests_.emplace(key, std::move(m));
    }
  }

  const std::map<std::string, Manifest>& manifests() const { return manifests_; }

  // Expands one identifier of a grant list and records its allow/deny permissions for `window`.
  void grant(const std::string& identifier, const std::string& window, Table& allow, Table& deny) const {
    auto [key, name] = split(identifier);
    expand(key, name, window, allow, deny, 0);
  }

 private:
  std::pair<std::string, std::string> split(const std::string& identifier) const {
    if (manifests_.contains(identifier)) return {identifier, "default"};
    auto colon = identifier.rfind(':');
    if (colon == std::string::npos) fail("permission '" + identifier + "' names no manifest");
    return {identifier.substr(0, colon), identifier.substr(colon + 1)};
  }

  void expand(const std::string& key, const std::string& name, const std::string& window, Table& allow, Table& deny,
              int depth) const {
    if (depth > 16) fail("permission sets nest too deep at " + key + ":" + name);
    auto it = manifests_.find(key);
    if (it == manifests_.end()) fail("unknown manifest '" + key + "'");
    const Manifest& m = it->second;
    if (name == "default") {
      for (const auto& member : m.default_set) {
        if (member.find(':') != std::string::npos) {
          auto [k, n] = split(member);
          expand(k, n, window, allow, deny, depth + 1);
        } else {
          expand(key, member, window, allow, deny, depth + 1);
        }
      }
      return;
    }
    bool is_allow = name.starts_with("allow-");
    if (!is_allow && !name.starts_with("deny-")) fail("unknown permission '" + key + ":" + name + "'");
    std::string command = name.substr(is_allow ? 6 : 5);
    for (char& c : command)
      if (c == '-') c = '_';
    if (!m.command_set.contains(command)) fail("unknown permission '" + key + ":" + name + "'");
    (is_allow ? allow : deny)[command_key(key, command)].push_back(Entry{window});
  }

  std::map<std::string, Manifest> manifests_;
};

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_table(std::ostream& out, const std::string& name, const Table& table) {
  std::size_t total = 0;
  for (const auto& [key, entries] : table) total += entries.size();
  out << "inline constexpr std::array<GrantEntry, " << total << "> k" << name << "Entries{{\n";
  for (const auto& [key, entries] : table)
    for (const auto& e : entries) out << "    {" << quoted(e.window) << ", OriginKind::kLocal},\n";
  out << "}};\n\n";
  out << "inline constexpr std::array<GeneratedRow, " << table.size() << "> k" << name << "Rows{{\n";
  std::size_t first = 0;
  for (const auto& [key, entries] : table) {
    out << "    {" << quoted(key) << ", " << first << ", " << entries.size() << "},\n";
    first += entries.size();
  }
  out << "}};\n\n";
}

int run(int argc, char** argv) {
  if (argc != 4) fail("usage: harvelo_acl_gen <manifests.json> <capabilities.json> <output.inc>");
  Resolver resolver(read_json(argv[1]));
  Json capabilities = read_json(argv[2]);
  if (!capabilities.is_array()) fail("capabilities: expected an array");

  Table allow, deny;
  for (const auto& capability : capabilities) {
    const auto windows = capability.at("windows");
    for (const auto& permission : capability.at("permissions"))
      for (const auto& window : windows)
        resolver.grant(permission.get<std::string>(), window.get<std::string>(), allow, deny);
  }

  std::set<std::string> command_keys;
  for (const auto& [key, m] : resolver.manifests())
    for (const auto& c : m.commands)
      if (!command_keys.insert(command_key(key, c)).second) fail("command key clash: " + command_key(key, c));

  std::ostringstream out;
  out << "// Generated by harvelo_acl_gen from config/permissions/manifests.json and capabilities.json.\n"
         "// Do not edit.\n\n";
  write_table(out, "Allow", allow);
  write_table(out, "Deny", deny);
  out << "inline constexpr std::array<std::string_view, " << command_keys.size() << "> kManifestCommandKeys{{\n";
  for (const auto& k : command_keys) out << "    " << quoted(k) << ",\n";
  out << "}};\n";

  std::string text = out.str();
  std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) fail(std::string("cannot write ") + argv[3]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "harvelo_acl_gen: " << e.what() << "\n";
    return 1;
  }
}
