/*
 * Decides whether a window may call a "plugin:" command, using allow and deny tables generated
 * into acl_grants.inc at build time. The generated rows hold offsets into one flat entry array;
 * link_rows turns them at compile time into rows holding spans, and a static_assert requires
 * strictly ascending keys so that lookups can binary search. A call is refused for a non-local
 * origin and passes outright for a key without the "plugin:" prefix. Otherwise it is refused when
 * a deny entry's window glob matches, and allowed only when an allow entry's glob matches.
 * compiled_acl_check wraps this in the framework's check type.
 */
#include "config/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace harvelo::config {

namespace {

// first and count locate this key's entries inside the flat generated entry array.
struct GeneratedRow {
  std::string_view key;
  std::size_t first;
  std::size_t count;
};

#include "acl_grants.inc"

template <std::size_t N, std::size_t M>
constexpr std::array<GrantRow, N> link_rows(const std::array<GeneratedRow, N>& rows,
                                            const std::array<GrantEntry, M>& entries) {
  std::array<GrantRow, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = GrantRow{rows[i].key, std::span<const GrantEntry>(entries).subspan(rows[i].first, rows[i].count)};
  return out;
}

constexpr auto kAllowList = link_rows(kAllowRows, kAllowEntries);
constexpr auto kDenyList = link_rows(kDenyRows, kDenyEntries);

// Strict order also rules out duplicate keys, so lower_bound in find_entries lands on the one row
// a key can have.
constexpr bool is_sorted_by_key(std::span<const GrantRow> rows) {
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (!(rows[i - 1].key < rows[i].key)) return false;
  return true;
}
static_assert(is_sorted_by_key(kAllowList) && is_sorted_by_key(kDenyList));

// Binary search by byte order. An absent key yields an empty span, which any_matches reads as no
// grant.
std::span<const GrantEntry> find_entries(std::span<const GrantRow> rows, std::string_view key) {
  auto it = std::lower_bound(rows.begin(), rows.end(), key,
                             [](const GrantRow& row, std::string_view k) { return row.key < k; });
  if (it == rows.end() || it->key != key) return {};
  return it->entries;
}

bool any_matches(std::span<const GrantEntry> entries, std::string_view label) {
  // Only local entries exist, and only local callers get this far.
  return std::any_of(entries.begin(), entries.end(), [label](const GrantEntry& e) {
    return e.origin == OriginKind::kLocal && window_pattern_matches(e.window_pattern, label);
  });
}

// Matches a "[...]" class starting at pattern[p] (just after '['). Returns the index after ']'
// or npos when the class is unterminated (then '[' is taken literally).
std::size_t match_class(std::string_view pattern, std::size_t p, char c, bool& matched) {
  // A '!' right after '[' negates the class, so "[!ab]" matches any one character except a or b.
  bool negate = p < pattern.size() && pattern[p] == '!';
  if (negate) ++p;
  bool hit = false;
  bool first = true;
  // The first member is taken literally even if it is ']', so "[]a]" matches ']' or 'a'.
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = pattern[p];
    // A range compares raw char values. A '-' just before ']' is literal, so "[a-]" matches 'a' or
    // '-'.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      char hi = pattern[p + 2];
      if (lo <= c && c <= hi) hit = true;
      p += 3;
    } else {
      if (lo == c) hit = true;
      ++p;
    }
  }
  if (p >= pattern.size()) return std::string_view::npos;
  // Negation flips the result, so a hit in "[!abc]" means no match.
  matched = hit != negate;
  return p + 1;
}

}  // namespace

// Walks pattern and label together, remembering the last '*'. On a mismatch it returns to just
// after that star and lets the star swallow one more label character. For example, "m*n" against
// "main": 'm' matches, the star is recorded, 'n' fails against 'a' and then against 'i', and
// finally matches the last 'n'.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative matcher with backtracking to the last '*'.
  std::size_t p = 0, s = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (s < label.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_s = s;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++s;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        std::size_t next = match_class(pattern, p + 1, label[s], matched);
        if (next != std::string_view::npos) {
          if (matched) {
            p = next;
            ++s;
            continue;
          }
        } else if (label[s] == '[') {
          ++p;
          ++s;
          continue;
        }
      } else if (pc == label[s]) {
        ++p;
        ++s;
        continue;
      }
    }
    // There is no earlier star to widen, so the mismatch is final.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    s = ++star_s;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Acl::Acl() : Acl(kAllowList, kDenyList) {}

Acl::Acl(std::span<const GrantRow> allow, std::span<const GrantRow> deny) : allow_(allow), deny_(deny) {}

std::span<const GrantEntry> Acl::allow_entries(std::string_view key) const {
  return find_entries(allow_, key);
}

bool Acl::allowed(std::string_view key, std::string_view window_label, bool local_origin) const {
  // Origin is checked first, so a foreign page is refused even for the shell's own commands.
  if (!local_origin) return false;
  if (!key.starts_with("plugin:")) return true;
  // Deny entries win over allow entries for the same key and window.
  if (any_matches(find_entries(deny_, key), window_label)) return false;
  return any_matches(find_entries(allow_, key), window_label);
}

std::span<const std::string_view> manifest_command_keys() {
  return kManifestCommandKeys;
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

fw::AclCheck compiled_acl_check() {
  // The captured Acl only holds spans over the static compiled tables, so copies of the check stay
  // valid for the program's life.
  return [acl = Acl()](std::string_view key, std::string_view window_label, bool local_origin) {
    return acl.allowed(key, window_label, local_origin);
  };
}

}  // namespace harvelo::config
