// The compiled-in configuration: everything the framework needs to know about the application
// before any of the shell's code runs. Every value is fixed at build time; nothing at run time
// (file, environment, command line) changes any of it. Deployment settings (hosts, the updater
// key, the crash-report endpoint) are CMake cache variables of config/CMakeLists.txt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "framework/context.hpp"
#include "framework/result.hpp"
#include "framework/semver.hpp"
#include "harvelo/version.hpp"

namespace harvelo::config {

// Identity.
inline constexpr std::string_view product_name = "Harvelo";
inline constexpr std::string_view app_version = kVersion;
inline constexpr std::string_view app_identifier = "com.harvelo.app";

// Package record.
inline constexpr std::string_view package_name = "harvelo";
inline constexpr std::string_view package_authors = "Harvelo";
inline constexpr std::string_view package_description =
    "Harvelo \xE2\x80\x94 Real-time market alerts for futures traders";

// The one window of the configuration.
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_url = "index.html";
// The compact always-on-top window, which the shell opens when asked.
inline constexpr std::string_view pip_window_label = "pip";
// The complete engine switch set of both windows: pages may start audio without a gesture.
inline constexpr std::string_view autoplay_browser_args = "--autoplay-policy=no-user-gesture-required";

// Origins of our web-view layer. Pages are served from `app_origin`; invoke travels over WebKit
// script messages, so nothing listens on `ipc_origin`; the asset protocol is off, so nothing
// answers on "asset:" or `asset_origin` either. Both are loopback-only names and stay in the
// policies as the slots the policy layout has for them.
inline constexpr std::string_view app_origin = "harvelo://localhost";
inline constexpr std::string_view app_scheme_source = "harvelo:";
inline constexpr std::string_view ipc_origin = "https://ipc.localhost";
inline constexpr std::string_view asset_origin = "https://asset.localhost";

// Deployment settings.
extern const std::string_view update_host;           // "updates.harvelo.app"
extern const std::string_view backend_domain;        // "*.supabase.co"
extern const std::string_view font_stylesheet_host;  // "fonts.googleapis.com"
extern const std::string_view font_file_host;        // "fonts.gstatic.com"
// Base64 (152 characters) of a minisign public-key file: comment line, key line.
extern const std::string_view updater_pubkey;
// The built-in crash-report endpoint (95 characters, https://<key>@<ingest host>/<project>).
extern const std::string_view sentry_dsn;
// "https://<update host>/latest.json".
extern const std::string_view update_endpoint;

// Content-security policies, exact header texts.
extern const std::string_view content_security_policy;      // production
extern const std::string_view dev_content_security_policy;  // development runs

// Build settings; never read by the running program.
inline constexpr std::string_view dev_server_url = "http://localhost:5173/";
inline constexpr std::string_view frontend_dir = "../dist";

// Packaging.
inline constexpr std::array<std::string_view, 5> bundle_icons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr int windows_icon_resource_id = 32512;

// Updater plugin settings.
inline constexpr std::string_view updater_install_mode = "passive";

// Default window icon: 32 x 32 pixels of 8-bit RGBA (4,096 bytes), generated at build time from
// web/icons/32x32.rgba, or a plain placeholder picture when that file is not there.
inline constexpr uint32_t default_icon_size = 32;
std::span<const uint8_t> default_window_icon_rgba();
bool default_window_icon_is_placeholder();
fw::Icon default_window_icon();

// Semantic versions (the framework's; the package record parses the application's version).
using SemVer = fw::SemVer;
using fw::parse_semver;
using fw::to_string;

struct Url {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;  // "/" at least
};
fw::Result<Url> parse_url(std::string_view text);

fw::WindowConfig main_window_config();
std::vector<fw::WindowConfig> window_configs();
fw::PackageInfo package_info();
// Settings by plugin name; exactly one key, "updater".
fw::Json plugin_config();

// What the framework's application-info commands answer.
inline constexpr std::string_view app_info_name = product_name;
inline constexpr std::string_view app_info_version = app_version;

// Builds the application context once at start-up, with the compiled-in window grants as its
// permission check. `assets` must outlive the context (the generated table does).
fw::Result<fw::Context> build_app_context(const AssetTable& assets);
// The same with another permission check (tests); an unset check is refused.
fw::Result<fw::Context> build_app_context(const AssetTable& assets, fw::AclCheck acl);

}  // namespace harvelo::config
