// "plugin:app|…": the application's identity, and the listeners a page registers for
// application events.
#include <map>
#include <mutex>
#include <tuple>

#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/core/core_plugins.hpp"

#ifndef HARVELO_FRAMEWORK_VERSION
#error "HARVELO_FRAMEWORK_VERSION must be defined by the build"
#endif

namespace harvelo::fw {
namespace {

// Application-event listeners live in the backend's per-view listener registry like any other;
// this remembers which registry entry belongs to which (window, event, page callback).
class AppListeners {
 public:
  Result<Json> add(const Call& call) {
    auto event = event_arg(call);
    if (!event) return event.error();
    auto handler = call.args.unsigned_integer("handler");
    if (!handler) return handler.error();
    Key key{call.request.window_label, event.value(), handler.value()};
    Backend& backend = call.app.core()->backend();
    std::lock_guard lock(mutex_);
    // Registered again (the page may have been reloaded, which empties its registry): one entry.
    if (auto old = ids_.find(key); old != ids_.end()) {
      (void)backend.unlisten(call.request.window_label, event.value(), old->second);
      ids_.erase(old);
    }
    auto id = backend.listen(call.request.window_label, event.value(), handler.value());
    if (!id) return id.error();
    ids_.emplace(std::move(key), id.value());
    return Json(nullptr);
  }

  Result<Json> remove(const Call& call) {
    auto event = event_arg(call);
    if (!event) return event.error();
    auto handler = call.args.unsigned_integer("handler");
    if (!handler) return handler.error();
    std::lock_guard lock(mutex_);
    auto it = ids_.find(Key{call.request.window_label, event.value(), handler.value()});
    if (it == ids_.end()) return Json(nullptr);
    uint64_t id = it->second;
    ids_.erase(it);
    return null_of(call.app.core()->backend().unlisten(call.request.window_label, event.value(), id));
  }

 private:
  using Key = std::tuple<std::string, std::string, uint64_t>;
  std::mutex mutex_;
  std::map<Key, uint64_t> ids_;
};

CommandBody context_field(std::string (*field)(const Context&)) {
  return [field](const Call& call) -> Result<Json> { return Json(field(call.app.context())); };
}

}  // namespace

std::unique_ptr<Plugin> app_plugin() {
  auto listeners = std::make_shared<AppListeners>();
  CommandTable commands = {
      {"version", context_field([](const Context& c) { return c.package.version; })},
      {"name", context_field([](const Context& c) { return c.package.product_name; })},
      {"identifier", context_field([](const Context& c) { return c.identifier; })},
      // The framework layer is built with the application and carries its version.
      {"framework_version", [](const Call&) -> Result<Json> { return Json(HARVELO_FRAMEWORK_VERSION); }},
      // The program does not know which kind of package installed it.
      {"bundle_type", [](const Call&) -> Result<Json> { return Json(nullptr); }},
      {"supports_multiple_windows", [](const Call&) -> Result<Json> { return Json(true); }},
      {"register_listener", [listeners](const Call& call) { return listeners->add(call); }},
      {"remove_listener", [listeners](const Call& call) { return listeners->remove(call); }},
  };
  return std::make_unique<TablePlugin>("app", std::move(commands));
}

}  // namespace harvelo::fw
