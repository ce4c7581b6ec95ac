// Parsing JSON that comes from outside the process (a page, a file, a socket). One nesting
// limit for all of it, checked while parsing, so that no later copy, comparison, destruction
// or serialisation of a parsed value recurses deeper than this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace harvelo::fw {

using Json = nlohmann::json;

// Arrays and objects inside one another, the outermost counting as one.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The error text of a value nested deeper than the limit.
inline constexpr std::string_view kJsonTooDeep = "nested too deeply (more than 128 levels)";

// The start of the error text of a value with more than `max_values` values in all (every
// number, string, array, object... counts one): "holds more than <max_values> values".
inline constexpr std::string_view kJsonTooManyValues = "holds more than";

// The value held by `text` (exactly one JSON value, whitespace around it allowed), or an error:
// kJsonTooDeep, too many values, or the reader's description of the first syntax error. The
// parse stops at the first value over a limit. Never throws.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                        std::size_t max_values = SIZE_MAX);

// `value` as compact JSON text (invalid UTF-8 replaced), or nullopt as soon as the text would be
// longer than `max_bytes`: a large value costs no more than the cap to find too large.
std::optional<std::string> dump_within(const Json& value, std::size_t max_bytes);

inline bool too_deep(const Error& error) {
  return error.text == kJsonTooDeep;
}

}  // namespace harvelo::fw
