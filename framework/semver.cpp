/*
 * Parses semantic version text into a SemVer, prints it back and orders two versions by
 * precedence. parse_semver first splits off the build part at the first '+' and then the
 * pre-release at the first '-', checks each with identifiers_ok, and reads the three dot-separated
 * numbers with parse_number. compare_precedence compares the numbers, then the pre-release
 * identifiers one at a time through compare_identifier, and ignores build metadata.
 */
#include "framework/semver.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace harvelo::fw {

namespace {

// Rejects empty text and leading zeros such as "01". Through from_chars it also rejects any sign,
// any stray character and any value beyond uint64_t.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts dot-separated identifiers made of ASCII letters, digits and '-'. An empty identifier
// fails, so a leading, trailing or doubled dot fails. The loop ends once pos passes the end after
// the last identifier.
bool identifiers_ok(std::string_view text, bool numeric_leading_zero_forbidden) {
  if (text.empty()) return false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    if (dot == std::string_view::npos) dot = text.size();
    auto id = text.substr(pos, dot - pos);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      bool digit = c >= '0' && c <= '9';
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!digit && !alpha) return false;
      numeric = numeric && digit;
    }
    if (numeric_leading_zero_forbidden && numeric && id.size() > 1 && id.front() == '0') return false;
    pos = dot + 1;
  }
  return true;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&] { return make_error("invalid semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build, false)) return fail();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre, true)) return fail();
    core = core.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    auto number = parse_number(core.substr(0, dot));
    if (!number) return fail();
    *parts[i] = *number;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

std::string to_string(const SemVer& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  // Empty parts are left out. The parser never accepts an empty part after its sign, so the
  // printed text parses back to the same version.
  if (!version.pre.empty()) out += "-" + version.pre;
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

namespace {

bool all_digits(std::string_view id) {
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // No leading zeros (checked by the parser): a longer number is a larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers have lower precedence
  int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

int compare_precedence(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release outranks one with it: "1.0.0" against "1.0.0-rc" gives 1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view pa = a.pre, pb = b.pre;
  while (true) {
    size_t da = pa.find('.'), db = pb.find('.');
    // For "alpha.1" against "alpha.beta", "alpha" ties, then the numeric "1" ranks below "beta",
    // so the result is -1.
    if (int c = compare_identifier(pa.substr(0, da), pb.substr(0, db)); c != 0) return c;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);  // fewer identifiers: lower precedence
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

}  // namespace harvelo::fw
