/*
 * Dispatches a named command to its table entry by the kind of body it holds, and provides the
 * argument readers and JSON shapes that the command groups share. run_command looks up the name
 * and hands a TaskBody to the application's runtime through run_task. It calls a reply or
 * immediate body on the spot, and TablePlugin::handle only forwards to it. target_window,
 * position_arg and size_arg read from a Call's Args, and the to_json overloads nest positions and
 * sizes into a monitor's shape.
 */
#include "framework/plugins/core/command_table.hpp"

#include <fmt/format.h>

#include <optional>

namespace harvelo::fw {

namespace {

// The request and name are taken by value, so the coroutine frame holds its own copies after
// run_command has returned.
Task<> run_task(TaskBody body, AppHandle app, InvokeRequest request, std::string name, Responder responder) {
  std::optional<Result<Json>> result;
  std::string failure;
  try {
    // Call and Args are built inside the try, so an exception thrown while reading arguments
    // becomes a failed call too.
    Call call{app, request, Args(name, request)};
    result.emplace(co_await body(call));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // The answer is sent outside the try, so an exception thrown by answer is never turned into a
  // second, failing answer.
  if (result) {
    answer(responder, std::move(*result));
    co_return;
  }
  fail_call(request.command, responder, std::move(failure));
}

}  // namespace

bool run_command(const CommandTable& commands, std::string_view name, const AppHandle& app,
                 const InvokeRequest& request, const Responder& responder) {
  // CommandTable's comparator is std::less<>, so a string_view key is looked up without building a
  // std::string.
  auto it = commands.find(name);
  if (it == commands.end()) return false;
  const CommandBody& body = it->second;
  if (const auto* task = std::get_if<TaskBody>(&body)) {
    // it->first is the table's own key and is copied into the task as its name.
    app.spawn(run_task(*task, app, request, it->first, responder));
    return true;
  }
  // Immediate and reply bodies run now on the calling thread, and nothing here catches what they
  // throw.
  Call call{app, request, Args(it->first, request)};
  if (const auto* reply = std::get_if<ReplyBody>(&body)) {
    (*reply)(call, responder);
  } else {
    // ImmediateBody is the only alternative left after the two checks.
    answer(responder, std::get<ImmediateBody>(body)(call));
  }
  return true;
}

bool TablePlugin::handle(const AppHandle& app, const std::string& command, const InvokeRequest& request,
                         const Responder& responder) {
  return run_command(commands_, command, app, request, responder);
}

// Only ASCII bytes pass: "main:ready" is accepted, while "a b", "" and any byte of 0x80 or above
// are rejected.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> event_arg(const Call& call) {
  auto name = call.args.string("event");
  if (!name) return name.error();
  if (!valid_name(name.value()))
    return call.args.error("event",
                           "event name must be a non-empty string of alphanumeric characters, `-`, `/`, `:` and `_`");
  return name;
}

Result<WindowPtr> target_window(const Call& call) {
  auto label = call.args.optional_string("label");
  if (!label) return label.error();
  // With no label, a call from window "main" addresses "main".
  std::string name = label.value().value_or(call.request.window_label);
  WindowPtr window = call.app.get_window(name);
  if (!window) return Error{fmt::format("window not found: {}", name)};
  return window;
}

namespace {

// Physical pixels when the call's `unit` says so, logical otherwise.
Result<bool> physical_unit(const Call& call) {
  auto unit = call.args.optional_string("unit");
  if (!unit) return unit.error();
  // The unit is case-sensitive: "Physical" is an error, not a match.
  if (!unit.value() || *unit.value() == "logical") return false;
  if (*unit.value() == "physical") return true;
  return call.args.error(
      "unit", fmt::format("unknown unit {}, expected \"logical\" or \"physical\"", json_quoted(*unit.value())));
}

}  // namespace

namespace {

// Two numbers of the call, in logical pixels.
Result<std::pair<double, double>> logical_pair(const Call& call, std::string_view first, std::string_view second,
                                               double scale) {
  // The unit is checked before either number, so a bad unit is reported first.
  auto physical = physical_unit(call);
  if (!physical) return physical.error();
  auto a = call.args.number(first);
  if (!a) return a.error();
  auto b = call.args.number(second);
  if (!b) return b.error();
  // With physical units at scale 1.5, x = 300 becomes 200 logical pixels.
  double divisor = physical.value() ? scale : 1.0;
  return std::make_pair(a.value() / divisor, b.value() / divisor);
}

}  // namespace

Result<LogicalPoint> position_arg(const Call& call, double scale) {
  auto p = logical_pair(call, "x", "y", scale);
  if (!p) return p.error();
  return LogicalPoint{p.value().first, p.value().second};
}

Result<LogicalSize> size_arg(const Call& call, double scale) {
  auto p = logical_pair(call, "width", "height", scale);
  if (!p) return p.error();
  return LogicalSize{p.value().first, p.value().second};
}

Json to_json(const PhysicalPosition& p) {
  return Json{{"x", p.x}, {"y", p.y}};
}

Json to_json(const PhysicalSize& s) {
  return Json{{"width", s.width}, {"height", s.height}};
}

Json to_json(const Monitor& m) {
  // The work area repeats the monitor's {position, size} shape using the work_* fields.
  return Json{{"name", m.name},
              {"position", to_json(PhysicalPosition{m.x, m.y})},
              {"size", to_json(PhysicalSize{m.width, m.height})},
              {"workArea",
               {{"position", to_json(PhysicalPosition{m.work_x, m.work_y})},
                {"size", to_json(PhysicalSize{m.work_width, m.work_height})}}},
              {"scaleFactor", m.scale_factor}};
}

Json to_json(const std::optional<Monitor>& m) {
  // An absent monitor answers JSON null.
  return m ? to_json(*m) : Json(nullptr);
}

}  // namespace harvelo::fw
