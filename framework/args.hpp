// Reading a command's arguments from a page's call, type-checked. Every error has the form
// "invalid args `<key>` for command `<command>`: <inner text>", the inner text being
// "command <c> missing required key <k>", the bytes-payload text, or "invalid type: <found>,
// expected <wanted>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

// A JSON text of `s` that never throws, whatever bytes the text holds.
std::string quoted(const std::string& s);
// The JSON reader's description of a value ("string \"x\"", "integer `3`", "null", "map", ...).
std::string describe(const Json& v);

class Args {
 public:
  Args(std::string_view command, const InvokeRequest& request) : command_(command), request_(request) {}

  // The value under `key`, or nullptr when the argument object has no such key.
  Result<const Json*> find(std::string_view key) const;
  Result<const Json*> required(std::string_view key) const;

  Result<std::string> string(std::string_view key) const;
  // An optional string: absent or null gives nullopt.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // An optional whole number in [min, max]: absent gives nullopt; null, a fraction or any other
  // type is refused, and so is a number out of range.
  Result<std::optional<std::int64_t>> optional_integer(std::string_view key, std::int64_t min, std::int64_t max,
                                                       std::string_view expected) const;
  Result<Json> value(std::string_view key) const;

  Error error(std::string_view key, std::string inner) const;
  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const InvokeRequest& request_;
};

}  // namespace harvelo::fw
