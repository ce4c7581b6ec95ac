/*
 * Builds, writes, removes and checks an XDG autostart desktop entry for the application.
 * entry_path picks the file from XDG_CONFIG_HOME or HOME. desktop_entry renders the text, escaping
 * the executable and its arguments for the Exec key. enable, disable and is_enabled act on that
 * path. The plugin's commands tie these to the application's identifier and product name, with
 * launch arguments fixed when the plugin is made.
 */
#include "framework/plugins/autostart/autostart_plugin.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/app.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "framework/posix.hpp"
#include "framework/process.hpp"

namespace harvelo::fw {

namespace fs = std::filesystem;

namespace autostart {
namespace {

fs::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A relative or empty value is treated as unset, so the entry never lands relative to the
  // current folder.
  if (value == nullptr || value[0] != '/') return {};
  return fs::path(value);
}

// One argument of the Exec key: quoted when it holds a reserved character, with the characters
// that stay special inside quotes escaped; a literal percent sign is doubled.
std::string exec_argument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  // An empty argument is quoted so it stays one argument; example: a$b becomes "a\$b" with its
  // quotes, and 50% becomes 50%%.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // Inside quotes only the double quote, backquote, dollar and backslash stay special, so only
    // these take a backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// A string value of a desktop entry: backslashes are escaped once more.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    // This second layer applies to the whole Exec value, so each backslash added by exec_argument
    // appears doubled in the file.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

fs::path entry_path(const std::string& identifier) {
  fs::path base = absolute_env("XDG_CONFIG_HOME");
  if (base.empty()) {
    fs::path home = absolute_env("HOME");
    if (home.empty()) return {};
    base = home / ".config";
  }
  // Example: identifier a.b with HOME /home/u and no XDG_CONFIG_HOME gives
  // /home/u/.config/autostart/a.b.desktop.
  return base / "autostart" / (identifier + ".desktop");
}

Result<std::string> desktop_entry(const std::string& name, const std::string& executable,
                                  const std::vector<std::string>& args) {
  if (has_control(name) || has_control(executable))
    return Error{"the program's name or path cannot be written into a desktop entry"};
  std::string exec = exec_argument(executable);
  for (const auto& arg : args) {
    if (has_control(arg))
      return Error{"a launch argument holds a control character and cannot be written into a desktop entry"};
    exec += ' ';
    exec += exec_argument(arg);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      entry_value(name), entry_value(exec));
}

Status enable(const fs::path& entry, const std::string& text) {
  if (entry.empty()) return Error{"no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"};
  // Mode 0600 leaves the entry readable and writable by its owner only.
  return write_atomically(entry, text, 0600);
}

Status disable(const fs::path& entry) {
  if (entry.empty()) return Error{"no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"};
  // A missing entry already means disabled, so ENOENT counts as success.
  if (::unlink(entry.c_str()) == 0 || errno == ENOENT) return {};
  return Error{fmt::format("cannot remove {}: {}", entry.string(), std::strerror(errno))};
}

Result<bool> is_enabled(const fs::path& entry) {
  if (entry.empty()) return false;
  struct stat st {};
  // Only a regular file counts as enabled; a folder or other object at the path reads as false.
  if (::stat(entry.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // ENOTDIR means a part of the path is not a folder, so no entry can exist there.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Error{fmt::format("cannot read {}: {}", entry.string(), std::strerror(errno))};
}

}  // namespace autostart

namespace {

Result<Json> disable(const Call& call) {
  return null_of(autostart::disable(autostart::entry_path(call.app.context().identifier)));
}

Result<Json> is_enabled(const Call& call) {
  return json_of(autostart::is_enabled(autostart::entry_path(call.app.context().identifier)));
}

}  // namespace

std::unique_ptr<Plugin> autostart_plugin(int, std::vector<std::string> args) {
  // The arguments are moved into the command, so each enable writes those given when the plugin
  // was made; the name and executable path are read at each call.
  auto enable = [args = std::move(args)](const Call& call) -> Result<Json> {
    const Context& context = call.app.context();
    auto text = autostart::desktop_entry(context.package.product_name, executable_path(), args);
    if (!text) return text.error();
    return null_of(autostart::enable(autostart::entry_path(context.identifier), text.value()));
  };
  return std::make_unique<TablePlugin>(
      "autostart", CommandTable{{"enable", std::move(enable)}, {"disable", disable}, {"is_enabled", is_enabled}});
}

}  // namespace harvelo::fw
