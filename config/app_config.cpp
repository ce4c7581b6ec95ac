/*
 * Fills in the compiled-in configuration: deployment strings defined by the build (compilation
 * stops if any is missing), the two content-security policies, a small URL parser, and the window,
 * package, plugin and context records. Both policies are built by concatenating string literals at
 * compile time from shared macro pieces, which are undefined again afterwards. build_app_context
 * is where everything meets. It refuses an unset permission check, validates the dev server URL
 * and the application version, then fills a framework Context whose asset resolver reads a table
 * that must outlive it.
 */
#include "config/app_config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "config/acl.hpp"

#ifndef HARVELO_UPDATE_HOST
#error "HARVELO_UPDATE_HOST must be defined by the build"
#endif
#ifndef HARVELO_BACKEND_DOMAIN
#error "HARVELO_BACKEND_DOMAIN must be defined by the build"
#endif
#ifndef HARVELO_FONT_STYLESHEET_HOST
#error "HARVELO_FONT_STYLESHEET_HOST must be defined by the build"
#endif
#ifndef HARVELO_FONT_FILE_HOST
#error "HARVELO_FONT_FILE_HOST must be defined by the build"
#endif
#ifndef HARVELO_UPDATER_PUBKEY
#error "HARVELO_UPDATER_PUBKEY must be defined by the build"
#endif
#ifndef HARVELO_SENTRY_DSN
#error "HARVELO_SENTRY_DSN must be defined by the build"
#endif

namespace harvelo::config {

const std::string_view update_host = HARVELO_UPDATE_HOST;
const std::string_view backend_domain = HARVELO_BACKEND_DOMAIN;
const std::string_view font_stylesheet_host = HARVELO_FONT_STYLESHEET_HOST;
const std::string_view font_file_host = HARVELO_FONT_FILE_HOST;
const std::string_view updater_pubkey = HARVELO_UPDATER_PUBKEY;
const std::string_view sentry_dsn = HARVELO_SENTRY_DSN;
// Adjacent literals concatenate at compile time, so the build must define the host as a string
// literal.
const std::string_view update_endpoint = "https://" HARVELO_UPDATE_HOST "/latest.json";

// Literal pieces shared by both policies; they must match the constants of the header.
#define HARVELO_IPC_SOURCES "'self' ipc: https://ipc.localhost"
// Loopback sources appear only in the development policy.
#define HARVELO_LOOPBACK_SOURCES "ws://localhost:* http://localhost:*"
#define HARVELO_BACKEND_SOURCES "https://" HARVELO_BACKEND_DOMAIN " wss://" HARVELO_BACKEND_DOMAIN
#define HARVELO_STYLE_SRC "style-src 'self' 'unsafe-inline' https://" HARVELO_FONT_STYLESHEET_HOST
#define HARVELO_FONT_SRC "font-src 'self' data: https://" HARVELO_FONT_FILE_HOST
// The production policy adds the asset origin to these image sources; the development policy does
// not.
#define HARVELO_IMG_SOURCES "'self' data: blob: harvelo: asset:"

// clang-format off
const std::string_view content_security_policy =
    "default-src " HARVELO_IPC_SOURCES
    "; connect-src " HARVELO_IPC_SOURCES " " HARVELO_BACKEND_SOURCES
    "; " HARVELO_STYLE_SRC
    "; " HARVELO_FONT_SRC
    "; img-src " HARVELO_IMG_SOURCES " https://asset.localhost"
    "; script-src 'self'"
    "; frame-src 'none'"
    "; object-src 'none'"
    "; base-uri 'self'";

// Unlike production, the development policy allows loopback sources and inline and eval scripts,
// and sets no frame-src, object-src or base-uri.
const std::string_view dev_content_security_policy =
    "default-src " HARVELO_IPC_SOURCES " " HARVELO_LOOPBACK_SOURCES
    "; connect-src " HARVELO_IPC_SOURCES " " HARVELO_LOOPBACK_SOURCES " " HARVELO_BACKEND_SOURCES
    "; " HARVELO_STYLE_SRC
    "; " HARVELO_FONT_SRC
    "; img-src " HARVELO_IMG_SOURCES
    "; script-src 'self' 'unsafe-inline' 'unsafe-eval'";
// clang-format on

#undef HARVELO_IPC_SOURCES
#undef HARVELO_LOOPBACK_SOURCES
#undef HARVELO_BACKEND_SOURCES
#undef HARVELO_STYLE_SRC
#undef HARVELO_FONT_SRC
#undef HARVELO_IMG_SOURCES

fw::Result<Url> parse_url(std::string_view text) {
  auto fail = [&] { return fw::make_error("invalid URL: " + std::string(text)); };
  Url url;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail();
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    // Uppercase letters are refused anywhere in the scheme, and the first character must be a
    // letter.
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail();
  }
  url.scheme = std::string(text.substr(0, colon));
  auto rest = text.substr(colon + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  // Without a slash the path becomes "/". Anything after the first slash, including a query, stays
  // in path.
  url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (auto port = authority.rfind(':'); port != std::string_view::npos) {
    auto digits = authority.substr(port + 1);
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return fail();
    url.port = value;
    authority = authority.substr(0, port);
  }
  if (authority.empty() || authority.find_first_of("@ ") != std::string_view::npos) return fail();
  url.host = std::string(authority);
  return url;
}

fw::Icon default_window_icon() {
  // Copies the generated pixels into an owned vector; the icon's width and height are both
  // default_icon_size.
  auto rgba = default_window_icon_rgba();
  return fw::Icon{std::vector<uint8_t>(rgba.begin(), rgba.end()), default_icon_size, default_icon_size};
}

fw::WindowConfig main_window_config() {
  fw::WindowConfig w;
  w.label = std::string(main_window_label);
  w.url = std::string(main_window_url);
  w.title = std::string(product_name);
  w.width = 1280;
  w.height = 800;
  w.min_width = 1024;
  w.min_height = 640;
  // The main window starts hidden.
  w.visible = false;
  w.additional_browser_args = std::string(autoplay_browser_args);
  return w;
}

std::vector<fw::WindowConfig> window_configs() {
  return {main_window_config()};
}

fw::PackageInfo package_info() {
  return fw::PackageInfo{std::string(product_name), std::string(app_version), std::string(package_description),
                         std::string(package_authors), std::string(package_name)};
}

fw::Json plugin_config() {
  return fw::Json{{"updater",
                   {{"endpoints", fw::Json::array({std::string(update_endpoint)})},
                    {"pubkey", std::string(updater_pubkey)},
                    {"windows", {{"installMode", std::string(updater_install_mode)}}}}}};
}

fw::Result<fw::Context> build_app_context(const AssetTable& assets) {
  return build_app_context(assets, compiled_acl_check());
}

fw::Result<fw::Context> build_app_context(const AssetTable& assets, fw::AclCheck acl) {
  // An empty std::function counts as unset and is refused before anything else is built.
  if (!acl) return fw::make_error("the application context needs a permission check");
  auto dev_url = parse_url(dev_server_url);
  // A malformed dev server URL or application version makes the whole context build fail with the
  // parser's error.
  if (!dev_url) return dev_url.error();
  auto version = parse_semver(app_version);
  if (!version) return version.error();
  const SemVer& v = version.value();

  fw::Context context;
  context.identifier = std::string(app_identifier);
  context.package = package_info();
  // The package version is re-rendered from the parsed SemVer rather than copied from app_version.
  context.package.version = to_string(v);
  context.windows = window_configs();
  context.own_window_labels = {std::string(pip_window_label)};
  context.default_window_icon = default_window_icon();
  context.assets = asset_resolver(assets);
  context.acl = std::move(acl);
  context.plugin_config = plugin_config();
#ifdef HARVELO_UPDATER_TEST_SETTINGS
  // Test builds only: the end-to-end tests point the updater at their own local server.
  auto& updater = context.plugin_config["updater"];
  // An empty variable is treated as unset, and the compiled value is kept.
  if (const char* value = std::getenv("HARVELO_TEST_UPDATER_ENDPOINT"); value && *value)
    updater["endpoints"] = fw::Json::array({value});
  if (const char* value = std::getenv("HARVELO_TEST_UPDATER_PUBKEY"); value && *value) updater["pubkey"] = value;
  if (const char* value = std::getenv("HARVELO_TEST_UPDATER_CA"); value && *value) updater["extraCaFile"] = value;
  if (const char* value = std::getenv("HARVELO_TEST_UPDATER_DOWNLOAD_DEADLINE"); value && *value)
    updater["downloadDeadlineSecs"] = std::strtoul(value, nullptr, 10);
#endif
  return context;
}

}  // namespace harvelo::config
