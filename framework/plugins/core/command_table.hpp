// What the framework's command groups share: a plugin that answers from a table of command
// bodies, the window a call addresses, and the JSON shapes of positions, sizes and monitors.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/plugin.hpp"

namespace harvelo::fw {

struct Call {
  const AppHandle& app;
  const InvokeRequest& request;
  Args args;
};

using CommandBody = std::function<Result<Json>(const Call&)>;
using CommandTable = std::map<std::string, CommandBody, std::less<>>;

// A plugin whose commands are the entries of a table; a body's error is the call's error text.
class TablePlugin : public Plugin {
 public:
  TablePlugin(std::string name, CommandTable commands) : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  Status setup(const AppHandle&) override { return {}; }
  bool handle(const AppHandle& app, const std::string& command, const InvokeRequest& request,
              const Responder& responder) override;

 private:
  std::string name_;
  CommandTable commands_;
};

// The window named by the optional argument `label`, the calling window when it is absent.
Result<WindowPtr> target_window(const Call& call);

// Reads a position {x, y} or a size {width, height} and its `unit` ("logical", the default, or
// "physical"), converted to logical pixels with `scale` (the scale factor of the window).
Result<LogicalPoint> position_arg(const Call& call, double scale);
Result<LogicalSize> size_arg(const Call& call, double scale);

Json to_json(const PhysicalPosition& p);
Json to_json(const PhysicalSize& s);
Json to_json(const Monitor& m);
Json to_json(const std::optional<Monitor>& m);

// A query's answer as JSON.
template <class T>
Result<Json> json_of(Result<T> result) {
  if (!result) return result.error();
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
    return Json(std::move(result).value());
  } else if constexpr (std::is_same_v<T, std::vector<Monitor>>) {
    Json list = Json::array();
    for (const auto& m : result.value()) list.push_back(to_json(m));
    return list;
  } else {
    return to_json(result.value());
  }
}

inline Result<Json> null_of(const Status& status) {
  if (!status) return status.error();
  return Json(nullptr);
}

// A command that runs one operation of the addressed window and answers its result.
template <class R>
CommandBody window_command(R (WindowOps::*op)()) {
  return [op](const Call& call) -> Result<Json> {
    auto window = target_window(call);
    if (!window) return window.error();
    if constexpr (std::is_same_v<R, Status>) {
      return null_of(window.value()->run<Status>([op](WindowOps& w) { return (w.*op)(); }));
    } else {
      return json_of(window.value()->run<R>([op](WindowOps& w) { return (w.*op)(); }));
    }
  };
}

// Window labels and event names: non-empty, of alphanumeric characters, `-`, `/`, `:` and `_`.
bool valid_name(std::string_view name);
// The argument `event`: an event name.
Result<std::string> event_arg(const Call& call);

}  // namespace harvelo::fw
