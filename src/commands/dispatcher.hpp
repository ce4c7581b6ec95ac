// The one door through which the pages reach the shell's own fifteen commands.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "framework/app.hpp"

namespace harvelo {

// Handles the call when its name is one of the shell's commands (and answers, now or from a
// task); returns false for any other name, which the framework then rejects.
bool invoke_handler(const fw::AppHandle& app, const fw::InvokeRequest& request, const fw::Responder& responder);

// The quit sequence shared by the command `quit_app` and the tray's quit item.
void request_quit(const fw::AppHandle& app);

// Argument reading, exposed for tests: the value, or the argument error text.
enum class ArgType { Any, String, F64 };
// How the JSON reader names a value of the wrong type in its errors ("integer `5`", "map").
std::string describe_value(const nlohmann::json& value);
std::variant<nlohmann::json, std::string> read_arg(const fw::InvokeRequest& request, std::string_view command,
                                                   std::string_view key, ArgType type);

}  // namespace harvelo
