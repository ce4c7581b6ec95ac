#include "framework/args.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace harvelo::fw {

std::string quoted(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", quoted(v.get<std::string>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

Error Args::error(std::string_view key, std::string inner) const {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner)};
}

Result<const Json*> Args::find(std::string_view key) const {
  if (request_.is_bytes()) {
    return error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command_, key));
  }
  const Json* body = request_.json();
  if (body == nullptr || !body->is_object()) return static_cast<const Json*>(nullptr);
  auto it = body->find(std::string(key));
  if (it == body->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*> Args::required(std::string_view key) const {
  auto found = find(key);
  if (found.ok() && found.value() == nullptr) {
    return error(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return found;
}

Result<std::string> Args::string(std::string_view key) const {
  auto found = required(key);
  if (!found) return found.error();
  const Json& v = *found.value();
  if (!v.is_string()) return error(key, fmt::format("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  auto found = find(key);
  if (!found) return found.error();
  const Json* v = found.value();
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return error(key, fmt::format("invalid type: {}, expected a string", describe(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::int64_t>> Args::optional_integer(std::string_view key, std::int64_t min, std::int64_t max,
                                                           std::string_view expected) const {
  auto found = find(key);
  if (!found) return found.error();
  const Json* v = found.value();
  if (v == nullptr) return std::optional<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(max) &&
      v->get<std::uint64_t>() >= static_cast<std::uint64_t>(std::max<std::int64_t>(min, 0)))
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get<std::uint64_t>()));
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= min &&
      v->get<std::int64_t>() <= max)
    return std::optional<std::int64_t>(v->get<std::int64_t>());
  if (v->is_number_integer()) return error(key, fmt::format("invalid value: {}, expected {}", describe(*v), expected));
  return error(key, fmt::format("invalid type: {}, expected {}", describe(*v), expected));
}

Result<Json> Args::value(std::string_view key) const {
  auto found = required(key);
  if (!found) return found.error();
  return *found.value();
}

}  // namespace harvelo::fw
