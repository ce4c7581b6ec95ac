// The service's rate-limit answers: "Retry-After" on a 429 (seconds, or an HTTP date) and
// "X-Sentry-Rate-Limits" (<seconds>:<category>;<category>...:<scope>[:...], comma separated;
// no category means every category). While a category is limited, its items are not sent.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace harvelo::crash {

class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;

  void update_from_retry_after(std::string_view header, Clock::time_point now);
  void update_from_sentry_header(std::string_view header, Clock::time_point now);
  // The answer's headers as the service sends them (either may be empty).
  void update(long status, std::string_view rate_limits_header, std::string_view retry_after_header,
              Clock::time_point now);

  bool is_limited(std::string_view category, Clock::time_point now) const;

  // The service's data category of an envelope item kind.
  static std::string_view category_of(std::string_view item_type);

 private:
  void limit(const std::string& category, Clock::time_point until);
  std::map<std::string, Clock::time_point, std::less<>> until_;  // "" = every category
};

}  // namespace harvelo::crash
