/*
 * Keeps, for each data category, the steady-clock time until which the service asked the client to
 * hold back. update learns these times from a response's headers, and is_limited answers them per
 * category. update prefers the rate-limit header and reads Retry-After only on a 429 without it.
 * Both paths end in limit, which only ever moves a deadline later. The empty key stands for every
 * category, so is_limited checks it before the item's own category.
 */
#include "crash_client/rate_limits.hpp"

#include <charconv>
#include <ctime>
#include <optional>

namespace harvelo::crash {
namespace {

// Used when a 429 carries a Retry-After that is empty or parses neither as seconds nor as a date.
constexpr std::chrono::seconds kDefaultRetryAfter{60};
constexpr double kMaxSeconds = 24.0 * 3600;  // a hold longer than a day is not believed

// Strips spaces and tabs at the front, and also CR and LF at the back, where a raw header line may
// end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts only a whole non-negative number once surrounding blanks are trimmed: "12.5" gives 12.5,
// while "12s", "-1" and "" give nullopt. The !(value >= 0) test also rejects NaN, and "inf" is
// clamped to one day.
std::optional<double> parse_seconds(std::string_view text) {
  text = trim(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value > kMaxSeconds ? kMaxSeconds : value;
}

// An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT") as seconds from now.
std::optional<double> parse_http_date(std::string_view text) {
  std::string s(trim(text));
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the parsed fields as UTC, matching the GMT in the format; a date already past
  // counts as no wait.
  double delta = std::difftime(timegm(&tm), std::time(nullptr));
  if (delta < 0) delta = 0;
  return delta > kMaxSeconds ? kMaxSeconds : delta;
}

// The cast to the clock's duration truncates toward zero, so fractional seconds lose anything
// below one tick.
RateLimits::Clock::time_point after(RateLimits::Clock::time_point now, double seconds) {
  return now + std::chrono::duration_cast<RateLimits::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// A new limit never shortens a hold: with 60 s already kept for a category, a later 10 s answer
// leaves the 60 s in place.
void RateLimits::limit(const std::string& category, Clock::time_point until) {
  auto [it, inserted] = until_.emplace(category, until);
  if (!inserted && it->second < until) it->second = until;
}

void RateLimits::update_from_retry_after(std::string_view header, Clock::time_point now) {
  std::optional<double> seconds = parse_seconds(header);
  if (!seconds) seconds = parse_http_date(header);
  limit("", seconds ? after(now, *seconds) : now + kDefaultRetryAfter);
}

// Example: "60:error;session:org, 10::key" holds error and session for 60 s, then every category
// for 10 s. A group with no colon, such as "30", also holds every category.
void RateLimits::update_from_sentry_header(std::string_view header, Clock::time_point now) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view group = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto colon = group.find(':');
    auto seconds = parse_seconds(group.substr(0, colon));
    // A group whose seconds do not parse is skipped; the groups after it still apply.
    if (!seconds) continue;
    std::string_view categories = colon == std::string_view::npos ? std::string_view{} : group.substr(colon + 1);
    // Only the text up to the next colon names categories, so the scope and any later fields are
    // ignored.
    categories = categories.substr(0, categories.find(':'));
    auto until = after(now, *seconds);
    if (trim(categories).empty()) {
      limit("", until);
      continue;
    }
    while (!categories.empty()) {
      auto semi = categories.find(';');
      std::string_view category = trim(categories.substr(0, semi));
      categories = semi == std::string_view::npos ? std::string_view{} : categories.substr(semi + 1);
      // Empty names between semicolons, as in "error;;session", are skipped.
      if (!category.empty()) limit(std::string(category), until);
    }
  }
}

void RateLimits::update(long status, std::string_view rate_limits_header, std::string_view retry_after_header,
                        Clock::time_point now) {
  // A rate-limit header that is present wins even on a 429; Retry-After is read only when that
  // header is blank and the status is 429.
  if (!trim(rate_limits_header).empty()) {
    update_from_sentry_header(rate_limits_header, now);
  } else if (status == 429) {
    update_from_retry_after(retry_after_header, now);
  }
}

bool RateLimits::is_limited(std::string_view category, Clock::time_point now) const {
  // The every-category entry is checked first, so a global hold limits any category, including
  // ones never named.
  if (auto all = until_.find(""); all != until_.end() && all->second > now) return true;
  auto it = until_.find(category);
  return it != until_.end() && it->second > now;
}

// Item kinds not listed here fall into "default", which a limit names only through that word or
// the global entry.
std::string_view RateLimits::category_of(std::string_view item_type) {
  if (item_type == "event") return "error";
  if (item_type == "session" || item_type == "sessions") return "session";
  if (item_type == "attachment") return "attachment";
  if (item_type == "transaction") return "transaction";
  if (item_type == "client_report") return "internal";
  if (item_type == "check_in") return "monitor";
  return "default";
}

}  // namespace harvelo::crash
