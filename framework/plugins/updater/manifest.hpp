// The update manifest that the endpoint serves:
//
//   {
//     "version": "0.1.14",                      semantic version of the release
//     "notes": "What changed",                  optional
//     "pub_date": "2026-12-16T12:00:00Z",       optional, RFC 3339
//     "mandatory": true,                        optional; read by the shell, not here
//     "platforms": {
//       "linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"},
//       "windows-x86_64": {...}
//     }
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/context.hpp"
#include "framework/result.hpp"
#include "framework/semver.hpp"

namespace harvelo::fw::updates {

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct Manifest {
  std::string version;
  SemVer parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
  Json raw;  // the whole document as received
};

inline constexpr size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr int kMaxManifestDepth = 32;

Result<Manifest> parse_manifest(std::string_view text);

// "linux-x86_64", "linux-aarch64", ...: the platform key of this build.
std::string_view current_target();

}  // namespace harvelo::fw::updates
