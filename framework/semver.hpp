// Semantic versions (semver.org 2.0.0): parsing, printing and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace harvelo::fw {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release part, without the "-"
  std::string build;  // build metadata, without the "+"
};

Result<SemVer> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);
// Precedence: negative, zero or positive as `a` is lower than, equal to or higher than `b`.
// Build metadata does not count; a pre-release is lower than its release.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace harvelo::fw
