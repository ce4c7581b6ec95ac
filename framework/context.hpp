// The application context: everything compiled into the program that the framework needs
// to build the application (window definitions, served files, security policy, permission
// check, identity). The shell's config/ assembles it; the framework only reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harvelo::fw {

using Json = nlohmann::json;

struct WindowConfig {
  std::string label;
  std::string url;  // application path relative to the app origin (e.g. "index.html")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;  // logical pixels; unset: placed by the window manager
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Engine switches. When set, the framework's default switches are not passed.
  std::optional<std::string> additional_browser_args;
};

struct Icon {
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string authors;
  std::string crate_name;  // the lower-case package name
};

// One answer of the embedded file table: the decompressed bytes and how to serve them.
struct Asset {
  std::vector<uint8_t> bytes;
  std::string mime_type;
  // Content-Security-Policy header value for HTML answers; empty for the others.
  std::string csp;
};

// Permission check for "plugin:" commands: the exact command key (e.g. "plugin:window|show"),
// the calling window's label and whether the caller is a page of the application's origin.
using AclCheck = std::function<bool(std::string_view key, std::string_view window_label, bool local_origin)>;

struct Context {
  std::string identifier;  // per-user folders are named by it
  PackageInfo package;
  std::vector<WindowConfig> windows;
  // The labels of the windows the application opens by itself later. They and the labels of
  // `windows` are the application's own: a page never makes a window under one of them.
  std::vector<std::string> own_window_labels;
  Icon default_window_icon;
  std::function<std::optional<Asset>(std::string_view path)> assets;
  AclCheck acl;                         // unset: every "plugin:" command is refused
  Json plugin_config = Json::object();  // per-plugin settings by plugin name (e.g. "updater")
};

}  // namespace harvelo::fw
