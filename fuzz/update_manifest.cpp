// The update manifest as the update endpoint serves it, and the semantic versions it leads to
// compare. Whatever parses must be what the document holds; a version must print back to its own
// text, and precedence must be an order: reflexive, antisymmetric, transitive, blind to build
// metadata, a pre-release below its release.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins/updater/manifest.hpp"
#include "framework/semver.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;

namespace {

int sign(int value) {
  return (value > 0) - (value < 0);
}

void check_version(const fw::SemVer& v, std::string_view text) {
  HARVELO_FUZZ_CHECK(fw::to_string(v) == text);
  auto again = fw::parse_semver(fw::to_string(v));
  HARVELO_FUZZ_CHECK(again.ok() && fw::compare_precedence(again.value(), v) == 0);
  HARVELO_FUZZ_CHECK(again.value().pre == v.pre && again.value().build == v.build);
  HARVELO_FUZZ_CHECK(fw::compare_precedence(v, v) == 0);

  fw::SemVer other_build = v;
  other_build.build = "fuzz.1";
  HARVELO_FUZZ_CHECK(fw::compare_precedence(v, other_build) == 0);
  if (!v.pre.empty()) {
    fw::SemVer release = v;
    release.pre.clear();
    HARVELO_FUZZ_CHECK(fw::compare_precedence(v, release) < 0 && fw::compare_precedence(release, v) > 0);
    // One more identifier ranks higher than the same identifiers alone.
    fw::SemVer longer = v;
    longer.pre += ".0";
    HARVELO_FUZZ_CHECK(fw::compare_precedence(v, longer) < 0 && fw::compare_precedence(longer, v) > 0);
  }
  if (v.patch < UINT64_MAX) {
    fw::SemVer next = v;
    ++next.patch;
    next.pre.clear();
    HARVELO_FUZZ_CHECK(fw::compare_precedence(v, next) < 0);
  }
}

void check_order(const std::vector<fw::SemVer>& versions) {
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      int ab = sign(fw::compare_precedence(a, b));
      HARVELO_FUZZ_CHECK(ab == -sign(fw::compare_precedence(b, a)));
      for (const auto& c : versions) {
        int bc = sign(fw::compare_precedence(b, c));
        int ac = sign(fw::compare_precedence(a, c));
        if (ab <= 0 && bc <= 0) HARVELO_FUZZ_CHECK(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)));
        if (ab == 0) HARVELO_FUZZ_CHECK(ac == bc);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<fw::SemVer> versions;
  for (const char* known : {"0.1.13", "0.1.14-rc.1", "0.1.14-rc.1.alpha", "0.1.14-rc.11", "0.1.14", "1.0.0-0"})
    versions.push_back(fw::parse_semver(known).value());

  auto manifest = fw::updates::parse_manifest(text);
  if (manifest.ok()) {
    const auto& m = manifest.value();
    HARVELO_FUZZ_CHECK(size <= fw::updates::kMaxManifestBytes && m.raw.is_object());
    HARVELO_FUZZ_CHECK(m.raw.at("version") == m.version);
    check_version(m.parsed_version, m.version);
    versions.push_back(m.parsed_version);
    auto check_optional = [&](const std::optional<std::string>& field, const char* key) {
      auto it = m.raw.find(key);
      HARVELO_FUZZ_CHECK(field.has_value() == (it != m.raw.end() && !it->is_null()));
      if (field) HARVELO_FUZZ_CHECK(*it == *field);
    };
    check_optional(m.notes, "notes");
    check_optional(m.pub_date, "pub_date");
    const auto& platforms = m.raw.at("platforms");
    HARVELO_FUZZ_CHECK(platforms.size() == m.platforms.size());
    for (const auto& [target, entry] : m.platforms) {
      HARVELO_FUZZ_CHECK(platforms.at(target).at("url") == entry.url);
      HARVELO_FUZZ_CHECK(platforms.at(target).at("signature") == entry.signature);
    }
  } else {
    HARVELO_FUZZ_CHECK(manifest.error().text.starts_with("the update manifest is malformed: "));
  }

  // Each short line on its own as a version, as a manifest's "version" would be.
  std::string_view rest = text;
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.size() > 256) continue;
    auto version = fw::parse_semver(line);
    if (!version.ok()) continue;
    check_version(version.value(), line);
    versions.push_back(version.value());
  }
  check_order(versions);
  return 0;
}
