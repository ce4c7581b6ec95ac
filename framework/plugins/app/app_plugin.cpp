// "plugin:app|…": the application's identity, and the listeners a page registers for
// application events.
#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/core/core_plugins.hpp"
#include "harvelo/version.hpp"

namespace harvelo::fw {
namespace {

// Application-event listeners live in the backend's per-view listener registry like any other,
// found there by their page callback: nothing of them outlives the page that registered them.
Result<Json> add_listener(const Call& call) {
  auto event = event_arg(call);
  if (!event) return event.error();
  auto handler = call.args.unsigned_integer("handler");
  if (!handler) return handler.error();
  // Once per event and callback.
  if (auto s = call.app.unlisten_handler(call.request.window_label, event.value(), handler.value()); !s)
    return s.error();
  auto id = call.app.listen(call.request.window_label, event.value(), handler.value());
  if (!id) return id.error();
  return Json(nullptr);
}

Result<Json> remove_listener(const Call& call) {
  auto event = event_arg(call);
  if (!event) return event.error();
  auto handler = call.args.unsigned_integer("handler");
  if (!handler) return handler.error();
  return null_of(call.app.unlisten_handler(call.request.window_label, event.value(), handler.value()));
}

ImmediateBody context_field(std::string (*field)(const Context&)) {
  return [field](const Call& call) -> Result<Json> { return Json(field(call.app.context())); };
}

}  // namespace

std::unique_ptr<Plugin> app_plugin() {
  CommandTable commands = {
      {"version", context_field([](const Context& c) { return c.package.version; })},
      {"name", context_field([](const Context& c) { return c.package.product_name; })},
      {"identifier", context_field([](const Context& c) { return c.identifier; })},
      // The framework layer is built with the application and carries its version.
      {"framework_version", [](const Call&) -> Result<Json> { return Json(kVersion); }},
      // The program does not know which kind of package installed it.
      {"bundle_type", [](const Call&) -> Result<Json> { return Json(nullptr); }},
      {"supports_multiple_windows", [](const Call&) -> Result<Json> { return Json(true); }},
      {"register_listener", add_listener},
      {"remove_listener", remove_listener},
  };
  return std::make_unique<TablePlugin>("app", std::move(commands));
}

}  // namespace harvelo::fw
