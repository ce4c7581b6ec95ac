/*
 * Pins the app's compiled configuration: identity strings, the package record, the single main
 * window and the framework defaults it relies on, both content security policies character for
 * character, build and packaging settings, updater settings and key format, the form of the
 * crash-report address, the default icon, and the version and URL parsers. The last test passes an
 * embedded asset table and a recording ACL callback to build_app_context and checks that the built
 * context forwards both. Host names come from HARVELO_* build macros spliced into the expected
 * literals, so they follow the build without any edit to these tests.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "fixture.hpp"

namespace harvelo::config {
namespace {

using test::parse_policy;

// Adjacent literals and macro values join at compile time into one string. Directives are
// separated by "; ", and the last one carries no trailing semicolon.
constexpr std::string_view kProductionPolicy =
    "default-src 'self' ipc: https://ipc.localhost; "
    "connect-src 'self' ipc: https://ipc.localhost https://" HARVELO_BACKEND_DOMAIN " wss://" HARVELO_BACKEND_DOMAIN
    "; "
    "style-src 'self' 'unsafe-inline' https://" HARVELO_FONT_STYLESHEET_HOST
    "; "
    "font-src 'self' data: https://" HARVELO_FONT_FILE_HOST
    "; "
    "img-src 'self' data: blob: harvelo: asset: https://asset.localhost; "
    "script-src 'self'; "
    "frame-src 'none'; "
    "object-src 'none'; "
    "base-uri 'self'";

constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self' ipc: https://ipc.localhost ws://localhost:* http://localhost:*; "
    "connect-src 'self' ipc: https://ipc.localhost ws://localhost:* http://localhost:* https://" HARVELO_BACKEND_DOMAIN
    " wss://" HARVELO_BACKEND_DOMAIN
    "; "
    "style-src 'self' 'unsafe-inline' https://" HARVELO_FONT_STYLESHEET_HOST
    "; "
    "font-src 'self' data: https://" HARVELO_FONT_FILE_HOST
    "; "
    "img-src 'self' data: blob: harvelo: asset:; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval'";

TEST(AppConfig, Identity) {
  EXPECT_EQ(product_name, "Harvelo");
  EXPECT_EQ(app_version, kVersion);
  EXPECT_EQ(app_identifier, "com.harvelo.app");
  EXPECT_EQ(app_info_name, "Harvelo");
  EXPECT_EQ(app_info_version, kVersion);
}

TEST(AppConfig, PackageRecord) {
  auto p = package_info();
  EXPECT_EQ(p.product_name, "Harvelo");
  EXPECT_EQ(p.version, kVersion);
  EXPECT_EQ(p.authors, "Harvelo");
  EXPECT_EQ(p.crate_name, "harvelo");
  EXPECT_EQ(p.description, "Harvelo \u2014 Real-time market alerts for futures traders");
  // Sizes are in bytes, not characters: the 7-letter name plus a space is 8 bytes, the dash takes
  // 3, and the rest takes 44, giving 55 bytes for 53 characters.
  EXPECT_EQ(p.description.size(), 55u);
  // The em dash is the three UTF-8 bytes at offsets 8 to 10.
  EXPECT_EQ(p.description.substr(8, 3), "\xE2\x80\x94");
}

TEST(AppConfig, MainWindow) {
  auto windows = window_configs();
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Harvelo");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 640);
  // The window is created hidden.
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.additional_browser_args, "--autoplay-policy=no-user-gesture-required");
  // Framework defaults the behaviour rests on.
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.focus);
  EXPECT_FALSE(w.transparent);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.skip_taskbar);
}

TEST(AppConfig, ProductionPolicyIsExact) {
  EXPECT_EQ(content_security_policy, kProductionPolicy);
  auto p = parse_policy(content_security_policy);
  EXPECT_EQ(p.order, (std::vector<std::string>{"default-src", "connect-src", "style-src", "font-src", "img-src",
                                               "script-src", "frame-src", "object-src", "base-uri"}));
  EXPECT_NE(content_security_policy.back(), ';');
}

TEST(AppConfig, DevelopmentPolicyIsExact) {
  EXPECT_EQ(dev_content_security_policy, kDevelopmentPolicy);
  auto p = parse_policy(dev_content_security_policy);
  EXPECT_EQ(p.order,
            (std::vector<std::string>{"default-src", "connect-src", "style-src", "font-src", "img-src", "script-src"}));
  auto prod = parse_policy(content_security_policy);
  // Both policies must use exactly the same style and font sources.
  EXPECT_EQ(p.directives["style-src"], prod.directives["style-src"]);
  EXPECT_EQ(p.directives["font-src"], prod.directives["font-src"]);
}

TEST(AppConfig, BuildSettingsAndPackaging) {
  EXPECT_EQ(dev_server_url, "http://localhost:5173/");
  EXPECT_EQ(frontend_dir, "../dist");
  EXPECT_EQ(bundle_icons,
            (std::array<std::string_view, 5>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(windows_icon_resource_id, 32512);
}

TEST(AppConfig, UpdaterSettings) {
  auto settings = plugin_config();
  ASSERT_TRUE(settings.is_object());
  ASSERT_EQ(settings.size(), 1u);
  const auto& updater = settings.at("updater");
  // Exactly three keys are allowed (endpoints, windows, pubkey), so an extra setting fails the
  // test.
  ASSERT_EQ(updater.size(), 3u) << updater.dump();
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_EQ(updater.at("endpoints")[0], "https://" HARVELO_UPDATE_HOST "/latest.json");
  EXPECT_EQ(updater.at("windows"), (fw::Json{{"installMode", "passive"}}));
  EXPECT_EQ(updater.at("pubkey"), std::string(updater_pubkey));
  EXPECT_EQ(update_endpoint, "https://" HARVELO_UPDATE_HOST "/latest.json");
}

TEST(AppConfig, UpdaterKeyIsABase64MinisignPublicKeyFile) {
  // 152 base64 characters decode to at most 114 bytes, so the buffer of that length is large
  // enough.
  ASSERT_EQ(updater_pubkey.size(), 152u);
  ASSERT_GE(sodium_init(), 0);
  std::vector<unsigned char> file(updater_pubkey.size());
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(file.data(), file.size(), updater_pubkey.data(), updater_pubkey.size(), nullptr, &length,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // length is the number of bytes actually decoded; the rest of the buffer is left unused.
  std::string text(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0u) << text;
  std::string key_line = text.substr(newline + 1);
  // A single trailing newline after the key line is tolerated.
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "two lines only";
  // Key line: "Ed" algorithm, 8-byte key id, 32-byte Ed25519 key.
  std::vector<unsigned char> key(64);
  size_t key_length = 0;
  ASSERT_EQ(sodium_base642bin(key.data(), key.size(), key_line.data(), key_line.size(), nullptr, &key_length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // Trace: 2 bytes of algorithm plus an 8-byte id plus a 32-byte key gives 42 bytes, which fits in
  // the 64-byte buffer.
  EXPECT_EQ(key_length, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

TEST(AppConfig, CrashReportEndpointHasTheIssuedForm) {
  EXPECT_EQ(sentry_dsn.size(), 95u);
  // regex_match must cover the whole string: a 32-digit lowercase hex key, a host, and a numeric
  // path.
  EXPECT_TRUE(std::regex_match(std::string(sentry_dsn), std::regex("https://[0-9a-f]{32}@[a-z0-9.-]+/[0-9]+")))
      << sentry_dsn;
}

TEST(AppConfig, DefaultWindowIcon) {
  auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 RGBA bytes = 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // A blank picture would mean the pixels never arrived.
  bool any_opaque = false;
  // Starting at index 3 and stepping by 4 visits only the alpha byte of each pixel.
  for (size_t i = 3; i < icon.rgba.size(); i += 4) any_opaque = any_opaque || icon.rgba[i] != 0;
  EXPECT_TRUE(any_opaque);
}

struct SemVerCase {
  std::string_view text;
  bool ok;
  uint64_t major, minor, patch;
  std::string_view pre, build;
};

TEST(AppConfig, SemanticVersions) {
  // These cases reject leading zeros in a numeric part or in a numeric pre-release identifier, a
  // missing or a fourth part, non-digits, and an empty pre-release after "-". "rc-1" is accepted
  // because it is alphanumeric.
  const SemVerCase cases[] = {
      {"0.1.13", true, 0, 1, 13, "", ""},
      {"1.2.3-beta.1+build.5", true, 1, 2, 3, "beta.1", "build.5"},
      {"10.0.0-rc-1", true, 10, 0, 0, "rc-1", ""},
      {"01.1.1", false, 0, 0, 0, "", ""},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
      {"a.b.c", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"1.2.3-01", false, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_EQ(v.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v.value().major, c.major) << c.text;
    EXPECT_EQ(v.value().minor, c.minor) << c.text;
    EXPECT_EQ(v.value().patch, c.patch) << c.text;
    EXPECT_EQ(v.value().pre, c.pre) << c.text;
    EXPECT_EQ(v.value().build, c.build) << c.text;
    // Valid versions must round-trip to exactly the input text.
    EXPECT_EQ(to_string(v.value()), c.text);
  }
}

TEST(AppConfig, DevServerAddressParses) {
  auto url = parse_url(dev_server_url);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value().scheme, "http");
  EXPECT_EQ(url.value().host, "localhost");
  EXPECT_EQ(url.value().port, 5173);
  EXPECT_EQ(url.value().path, "/");
  // Rejected inputs: an empty string, a missing scheme, an empty host, the port 99999 (above
  // 65535), a non-numeric port, and an empty scheme.
  for (std::string_view bad : {"", "localhost:5173", "http://", "http://host:99999/", "http://host:x/", "://x/"}) {
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
  }
}

TEST(AppConfig, BuildAppContext) {
  std::vector<std::string> acl_calls;
  // Records each call as key@label followed by + for a local caller or - otherwise, and allows
  // only plugin:app|version.
  auto acl = [&](std::string_view key, std::string_view label, bool local) {
    acl_calls.push_back(std::string(key) + "@" + std::string(label) + (local ? "+" : "-"));
    return key == "plugin:app|version";
  };
  auto built = build_app_context(embedded_asset_table(), acl);
  ASSERT_TRUE(built.ok()) << built.error().text;
  const fw::Context& c = built.value();
  EXPECT_EQ(c.identifier, "com.harvelo.app");
  EXPECT_EQ(c.package.product_name, "Harvelo");
  EXPECT_EQ(c.package.version, kVersion);
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.own_window_labels, std::vector<std::string>{"pip"});
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.plugin_config, plugin_config());

  ASSERT_TRUE(c.acl);
  EXPECT_TRUE(c.acl("plugin:app|version", "main", true));
  EXPECT_FALSE(c.acl("plugin:window|close", "pip", false));
  // The context's acl forwards every argument unchanged to the supplied callback, once per call
  // and in order.
  EXPECT_EQ(acl_calls, (std::vector<std::string>{"plugin:app|version@main+", "plugin:window|close@pip-"}));

  ASSERT_TRUE(c.assets);
  auto page = c.assets("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  // The served page's policy begins with the production default-src directive.
  EXPECT_EQ(page->csp.rfind("default-src 'self' ipc: https://ipc.localhost; ", 0), 0u) << page->csp;
}

}  // namespace
}  // namespace harvelo::config
