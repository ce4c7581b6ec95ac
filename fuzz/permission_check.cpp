// The permission check of "plugin:" commands: a command key and a window label from the input
// against the compiled-in grants, and the window-label patterns the grants are written in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/acl.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;

namespace {

// A plain matcher of the same pattern language over all (pattern, label) positions, to compare with
// the iterative one: '*' any run, '?' one character, "[...]" a class ("!" first negates, "a-z"
// ranges, a "]" right after the opening is a member), an unterminated "[" a literal.
class ReferenceMatcher {
 public:
  ReferenceMatcher(std::string_view pattern, std::string_view label)
      : pattern_(pattern), label_(label), memo_((pattern.size() + 1) * (label.size() + 1), -1) {}
  bool matches() { return at(0, 0); }

 private:
  bool at(size_t p, size_t s) {
    int8_t& known = memo_[p * (label_.size() + 1) + s];
    if (known < 0) known = compute(p, s) ? 1 : 0;
    return known == 1;
  }
  bool compute(size_t p, size_t s) {
    if (p == pattern_.size()) return s == label_.size();
    char pc = pattern_[p];
    if (pc == '*') return at(p + 1, s) || (s < label_.size() && at(p, s + 1));
    if (s == label_.size()) return false;
    char c = label_[s];
    if (pc == '?') return at(p + 1, s + 1);
    if (pc == '[') {
      size_t q = p + 1;
      bool negate = q < pattern_.size() && pattern_[q] == '!';
      if (negate) ++q;
      bool hit = false;
      bool first = true;
      while (q < pattern_.size() && (first || pattern_[q] != ']')) {
        first = false;
        if (q + 2 < pattern_.size() && pattern_[q + 1] == '-' && pattern_[q + 2] != ']') {
          hit = hit || (pattern_[q] <= c && c <= pattern_[q + 2]);
          q += 3;
        } else {
          hit = hit || pattern_[q] == c;
          ++q;
        }
      }
      if (q < pattern_.size()) return hit != negate && at(q + 1, s + 1);
    }
    return pc == c && at(p + 1, s + 1);
  }

  std::string_view pattern_, label_;
  std::vector<int8_t> memo_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  bool local = (input.byte() & 1) == 0;
  std::string_view key = input.until('\n');
  std::string_view label = input.until('\n');
  std::string_view pattern = input.rest();

  static const config::Acl acl;
  bool allowed = acl.allowed(key, label, local);
  // Only the application's own pages are ever granted anything, and only granted keys pass.
  if (key.starts_with("plugin:")) {
    HARVELO_FUZZ_CHECK(!allowed || local);
    HARVELO_FUZZ_CHECK(!allowed || !acl.allow_entries(key).empty());
  }
  HARVELO_FUZZ_CHECK(config::acl_refusal(key).find(key) != std::string::npos);

  bool matched = config::window_pattern_matches(pattern, label);
  // A pattern without wildcards or classes matches only itself.
  if (pattern.find_first_of("*?[") == std::string_view::npos) HARVELO_FUZZ_CHECK(matched == (pattern == label));
  if (pattern.size() <= 256 && label.size() <= 256)
    HARVELO_FUZZ_CHECK(matched == ReferenceMatcher(pattern, label).matches());
  return 0;
}
