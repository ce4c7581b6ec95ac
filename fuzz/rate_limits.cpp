// The crash-report service's rate-limit answers as the transport reads them: the status, then
// "X-Sentry-Rate-Limits" and "Retry-After" (NUL-separated), for up to four answers in a row at
// growing times. Whatever the headers say, no category stays limited past the one-day cap after
// the last answer, and a category limited at some time is limited at every earlier time since
// its answer.
#include "crash_client/rate_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"

using namespace harvelo;
using crash::RateLimits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  RateLimits limits;
  auto now = RateLimits::Clock::time_point{} + std::chrono::hours(1000);
  std::vector<std::string> categories{"", "error", "session", "attachment", "transaction", "default", "internal"};
  for (int answer = 0; answer < 4 && !input.empty(); ++answer) {
    now += std::chrono::seconds(input.byte());
    long status = input.byte() % 2 == 0 ? 429 : 200;
    std::string_view sentry = input.until('\0');
    std::string_view retry_after = input.until('\0');
    limits.update(status, sentry, retry_after, now);
    // The categories the header names, as they are written.
    for (std::string_view rest = sentry; !rest.empty();) {
      auto end = rest.find_first_of(":;,");
      categories.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  const auto cap = now + std::chrono::hours(24) + std::chrono::milliseconds(1);
  for (const auto& category : categories) {
    HARVELO_FUZZ_CHECK(!limits.is_limited(category, cap));
    if (limits.is_limited(category, now + std::chrono::hours(1))) HARVELO_FUZZ_CHECK(limits.is_limited(category, now));
  }
  return 0;
}
