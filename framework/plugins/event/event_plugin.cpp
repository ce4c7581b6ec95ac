// "plugin:event|…": a page's listeners in the backend's per-view registry, and events sent from
// a page to every window or to the windows of one label.
#include <fmt/format.h>

#include "framework/json.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/core/core_plugins.hpp"

namespace harvelo::fw {
namespace {

Result<Json> listen(const Call& call) {
  auto name = event_arg(call);
  if (!name) return name.error();
  auto handler = call.args.unsigned_integer("handler");
  if (!handler) return handler.error();
  auto id = call.app.listen(call.request.window_label, name.value(), handler.value());
  if (!id) return id.error();
  return Json(id.value());
}

Result<Json> unlisten(const Call& call) {
  auto name = event_arg(call);
  if (!name) return name.error();
  auto id = call.args.unsigned_integer("eventId");
  if (!id) return id.error();
  return null_of(call.app.unlisten(call.request.window_label, name.value(), id.value()));
}

// An event's payload is copied to every listener of every view it reaches; pages send small ones.
constexpr size_t kMaxPayloadBytes = 256 * 1024;

Result<Json> payload(const Call& call) {
  auto found = call.args.find("payload");
  if (!found) return found.error();
  if (!found.value()) return Json(nullptr);
  if (!dump_within(*found.value(), kMaxPayloadBytes))
    return call.args.error("payload", fmt::format("the payload is larger than {} bytes as JSON", kMaxPayloadBytes));
  return *found.value();
}

Result<Json> emit(const Call& call) {
  auto name = event_arg(call);
  if (!name) return name.error();
  auto value = payload(call);
  if (!value) return value.error();
  return null_of(call.app.emit(name.value(), value.value()));
}

// The target: a label, or {kind: "WebviewWindow", label}.
Result<std::string> target_label(const Call& call) {
  auto target = call.args.required("target");
  if (!target) return target.error();
  const Json& t = *target.value();
  const Json* label = &t;
  if (t.is_object()) {
    auto it = t.find("label");
    label = it == t.end() ? nullptr : &*it;
  }
  if (!label || !label->is_string() || label->get_ref<const std::string&>().empty())
    return call.args.type_error("target", t, "a window label or {kind: \"WebviewWindow\", label}");
  return label->get<std::string>();
}

Result<Json> emit_to(const Call& call) {
  auto label = target_label(call);
  if (!label) return label.error();
  auto name = event_arg(call);
  if (!name) return name.error();
  auto value = payload(call);
  if (!value) return value.error();
  return null_of(call.app.emit_to(label.value(), name.value(), value.value()));
}

}  // namespace

std::unique_ptr<Plugin> event_plugin() {
  CommandTable commands = {{"listen", listen}, {"unlisten", unlisten}, {"emit", emit}, {"emit_to", emit_to}};
  return std::make_unique<TablePlugin>("event", std::move(commands));
}

}  // namespace harvelo::fw
