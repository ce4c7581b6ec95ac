// Reading a command's arguments from a page: every value is type-checked, and a missing or
// ill-typed one becomes the error text "invalid args `<key>` for command `<command>`: <why>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

// The JSON reader's description of a value of the wrong type ("string \"x\"", "map", ...).
std::string describe(const Json& v);
// A JSON text of `s`; never throws, whatever bytes the text holds.
std::string json_quoted(const std::string& s);
std::string arg_error_text(std::string_view command, std::string_view key, std::string_view inner);

class Args {
 public:
  Args(std::string_view command, const InvokeRequest& request) : command_(command), request_(request) {}

  std::string_view command() const { return command_; }

  // The value under `key`, or nullptr when the arguments have no such key.
  Result<const Json*> find(std::string_view key) const;
  Result<const Json*> required(std::string_view key) const;

  Result<Json> value(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Finite numbers only.
  Result<double> number(std::string_view key) const;
  Result<uint64_t> unsigned_integer(std::string_view key) const;

  // The same, with nullopt when the key is absent or null.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<double>> optional_number(std::string_view key) const;

  Error error(std::string_view key, std::string_view inner) const;
  Error type_error(std::string_view key, const Json& found, std::string_view expected) const;

 private:
  std::string_view command_;
  const InvokeRequest& request_;
};

// The answer of a command body: its value, or its error text.
inline void answer(const Responder& responder, Result<Json> result) {
  if (result) {
    responder.resolve(std::move(result).value());
  } else {
    responder.reject(result.error().text);
  }
}

inline void answer(const Responder& responder, const Status& status) {
  if (status) {
    responder.resolve(nullptr);
  } else {
    responder.reject(status.error().text);
  }
}

}  // namespace harvelo::fw
