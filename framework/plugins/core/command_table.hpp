// The one way to declare a command: a table of command bodies, answered by a plugin or by the
// application's dispatcher. Also what the framework's command groups share: the window a call
// addresses, and the JSON shapes of positions, sizes and monitors.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/plugin.hpp"
#include "framework/runtime.hpp"

namespace harvelo::fw {

struct Call {
  const AppHandle& app;
  const InvokeRequest& request;
  Args args;
};

// A body answers now with its value or its error text (the call's rejection text).
using ImmediateBody = std::function<Result<Json>(const Call&)>;
// A body that runs as a task on the application's runtime and answers when it ends.
using TaskBody = std::function<Task<Result<Json>>(const Call&)>;
// A body that answers through the responder, now or later when another operation completes (on
// any thread): for answers that wait on a callback, or that a JSON value cannot carry (an object
// whose keys keep their order).
using ReplyBody = std::function<void(const Call&, const Responder&)>;
using CommandBody = std::variant<ImmediateBody, TaskBody, ReplyBody>;
using CommandTable = std::map<std::string, CommandBody, std::less<>>;

// Answers the call with the body of `name` in `commands`; false when there is none. A body that
// throws costs its call only (see guard_call), whether it ran now or as a task.
bool run_command(const CommandTable& commands, std::string_view name, const AppHandle& app,
                 const InvokeRequest& request, const Responder& responder);

// A plugin whose commands are the entries of a table. Plugins with state of their own derive
// from it and declare bodies that reach that state.
class TablePlugin : public Plugin {
 public:
  TablePlugin(std::string name, CommandTable commands) : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  Status setup(const AppHandle&) override { return {}; }
  bool handle(const AppHandle& app, const std::string& command, const InvokeRequest& request,
              const Responder& responder) final;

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
ImmediateBody window_command(R (WindowOps::*op)()) {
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
