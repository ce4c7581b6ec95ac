/*
 * Reads a command's arguments out of an IPC request body, turning each missing, ill-typed or
 * out-of-range value into an Error whose text names the key and the command. Every typed reader
 * goes through required, and required goes through find. Only find looks at the payload itself: it
 * reports a bytes payload as an error, and treats a non-object body or an absent key as no value.
 * The optional readers call find first, so an absent or null key gives nullopt, and only then hand
 * the key to the matching required reader.
 */
#include "framework/args.hpp"

#include <fmt/format.h>

#include <cmath>

namespace harvelo::fw {

std::string json_quoted(const std::string& s) {
  // Indent -1 gives compact output; the replace handler puts U+FFFD in place of invalid UTF-8
  // instead of throwing.
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& v) {
  // The describe texts are the ones that appear after "invalid type:" and "invalid value:" in
  // argument errors. Strings go through json_quoted so that quotes and control characters arrive
  // escaped.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", json_quoted(v.get<std::string>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Covers the remaining value types, such as binary and discarded.
    default: return "unit value";
  }
}

std::string arg_error_text(std::string_view command, std::string_view key, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

Error Args::error(std::string_view key, std::string_view inner) const {
  return Error{arg_error_text(command_, key, inner)};
}

Error Args::type_error(std::string_view key, const Json& found, std::string_view expected) const {
  return error(key, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Result<const Json*> Args::find(std::string_view key) const {
  if (request_.is_bytes()) {
    return error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command_, key));
  }
  const Json* body = request_.json();
  // A missing or non-object body reads as "no such key", not as an error. required then reports a
  // missing key, and the optional readers give nullopt.
  if (body == nullptr || !body->is_object()) return static_cast<const Json*>(nullptr);
  auto it = body->find(key);
  if (it == body->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*> Args::required(std::string_view key) const {
  auto found = find(key);
  // Only a success carrying nullptr becomes the missing-key error; a find error, such as the
  // bytes-payload one, passes through unchanged.
  if (found.ok() && found.value() == nullptr) {
    return error(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return found;
}

Result<Json> Args::value(std::string_view key) const {
  auto found = required(key);
  if (!found) return found.error();
  return *found.value();
}

Result<std::string> Args::string(std::string_view key) const {
  auto found = required(key);
  if (!found) return found.error();
  const Json& v = *found.value();
  if (!v.is_string()) return type_error(key, v, "a string");
  return v.get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
  auto found = required(key);
  if (!found) return found.error();
  const Json& v = *found.value();
  if (!v.is_boolean()) return type_error(key, v, "a boolean");
  return v.get<bool>();
}

Result<double> Args::number(std::string_view key) const {
  auto found = required(key);
  if (!found) return found.error();
  const Json& v = *found.value();
  // is_number accepts signed, unsigned and floating values; integers are converted to double, so
  // one above 2^53 is rounded.
  if (!v.is_number()) return type_error(key, v, "f64");
  double d = v.get<double>();
  // NaN and infinities can be held by a Json built in memory, and are rejected here with the
  // value's description.
  if (!std::isfinite(d)) return error(key, fmt::format("invalid value: {}, expected a finite number", describe(v)));
  return d;
}

Result<uint64_t> Args::unsigned_integer(std::string_view key) const {
  auto found = required(key);
  if (!found) return found.error();
  const Json& v = *found.value();
  // The parser stores non-negative integers as unsigned, but a signed integer that is non-negative
  // is accepted too. For example, -3 gives "invalid value: integer `-3`, expected u64", while 2.5
  // gives "invalid type: floating point `2.5`, expected u64".
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_integer()) return error(key, fmt::format("invalid value: {}, expected u64", describe(v)));
  return type_error(key, v, "u64");
}

namespace {

// Absent and null read as nullopt; anything else goes through the required reader.
template <class T, class Read>
Result<std::optional<T>> optional_of(const Args& args, std::string_view key, Read read) {
  auto found = args.find(key);
  if (!found) return found.error();
  // An explicit null counts as absent here. A required reader instead rejects it, for example with
  // "invalid type: null, expected a string".
  if (found.value() == nullptr || found.value()->is_null()) return std::optional<T>();
  auto v = read(key);
  if (!v) return v.error();
  return std::optional<T>(std::move(v).value());
}

}  // namespace

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  return optional_of<std::string>(*this, key, [this](std::string_view k) { return string(k); });
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  return optional_of<bool>(*this, key, [this](std::string_view k) { return boolean(k); });
}

Result<std::optional<double>> Args::optional_number(std::string_view key) const {
  return optional_of<double>(*this, key, [this](std::string_view k) { return number(k); });
}

}  // namespace harvelo::fw
