// "plugin:path|…": the per-user folders and the application's own, and path texts by POSIX rules.
#include <fmt/format.h>

#include <filesystem>

#include "framework/dirs.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/core/core_plugins.hpp"
#include "framework/plugins/path/posix_path.hpp"

namespace harvelo::fw {
namespace {

// No path has more parts than this; a longer sequence is refused before any work on it.
constexpr size_t kMaxPaths = 4096;

// Reads argument key as a JSON array of strings, copied in order. A missing argument, a non-array,
// more than kMaxPaths items or any non-string item returns that argument error, with no partial
// list.
Result<std::vector<std::string>> strings(const Call& call, std::string_view key) {
  auto found = call.args.required(key);
  if (!found) return found.error();
  const Json& list = *found.value();
  if (!list.is_array()) return call.args.type_error(key, list, "a sequence of strings");
  if (list.size() > kMaxPaths)
    return call.args.error(key, fmt::format("a sequence of {} strings, expected at most {}", list.size(), kMaxPaths));
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) return call.args.type_error(key, item, "a string in the sequence");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A command of one path text.
ImmediateBody on_path(Json (*body)(const std::string&)) {
  // Wraps a pure string function as a command of one required "path" argument; when reading "path"
  // fails, its error is returned and body never runs.
  return [body](const Call& call) -> Result<Json> {
    auto path = call.args.string("path");
    if (!path) return path.error();
    return body(path.value());
  };
}

// Looks up the named base folder and resolves it for this application's identifier. An absent or
// empty "path" returns that folder as is. Otherwise join appends and normalizes, so "a/../b" under
// base gives base + "/b".
Result<Json> resolve_directory(const Call& call) {
  auto name = call.args.string("directory");
  if (!name) return name.error();
  auto dir = base_dir_named(name.value());
  if (!dir) return call.args.error("directory", fmt::format("unknown folder {}", json_quoted(name.value())));
  auto sub = call.args.optional_string("path");
  if (!sub) return sub.error();
  auto base = base_dir(*dir, call.app.context().identifier);
  if (!base) return base.error();
  if (!sub.value() || sub.value()->empty()) return Json(base.value().string());
  return Json(posix_path::join({base.value().string(), *sub.value()}));
}

Result<Json> resolve(const Call& call) {
  auto parts = strings(call, "paths");
  if (!parts) return parts.error();
  std::error_code ec;
  // Asked with an error code so that a failure becomes a command error rather than an exception;
  // this folder is the base when no part is absolute.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Error{fmt::format("the working folder cannot be told: {}", ec.message())};
  return Json(posix_path::resolve(cwd.string(), parts.value()));
}

Result<Json> join(const Call& call) {
  auto parts = strings(call, "paths");
  if (!parts) return parts.error();
  return Json(posix_path::join(parts.value()));
}

Result<Json> basename(const Call& call) {
  auto path = call.args.string("path");
  if (!path) return path.error();
  auto ext = call.args.optional_string("ext");
  if (!ext) return ext.error();
  // An absent "ext" becomes the empty suffix, which basename treats as nothing to cut.
  return Json(posix_path::basename(path.value(), ext.value().value_or("")));
}

}  // namespace

std::unique_ptr<Plugin> path_plugin() {
  CommandTable commands = {
      {"resolve_directory", resolve_directory},
      {"resolve", resolve},
      {"normalize", on_path([](const std::string& p) { return Json(posix_path::normalize(p)); })},
      {"join", join},
      {"dirname", on_path([](const std::string& p) { return Json(posix_path::dirname(p)); })},
      {"extname", on_path([](const std::string& p) { return Json(posix_path::extname(p)); })},
      {"basename", basename},
      {"is_absolute", on_path([](const std::string& p) { return Json(posix_path::is_absolute(p)); })},
  };
  return std::make_unique<TablePlugin>("path", std::move(commands));
}

}  // namespace harvelo::fw
