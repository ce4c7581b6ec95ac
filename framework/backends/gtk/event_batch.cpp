#include "framework/backends/gtk/event_batch.hpp"

#include <fmt/format.h>

#include "framework/backends/gtk/ipc.hpp"

namespace harvelo::fw::gtk {

void EventBatch::add(const Listeners& listeners, std::string_view event, const Json& payload) {
  if (listeners.empty()) return;
  // Serialised once per event; each call still gets an object literal of its own.
  const std::string name = script_json(Json(std::string(event)));
  const std::string body = script_json(payload);
  for (const auto& [event_id, handler] : listeners) {
    fmt::format_to(std::back_inserter(calls_), "d({},{{\"event\":{},\"id\":{},\"payload\":{}}});\n", handler, name,
                   event_id, body);
    ++deliveries_;
  }
}

std::string EventBatch::take() {
  std::string script;
  if (deliveries_ == 0) return script;
  script.reserve(calls_.size() + 96);
  script += "(function () {\nvar ipc = window.__harvelo_ipc;\nif (!ipc) return;\nvar d = ipc.__dispatch;\n";
  script += calls_;
  script += "})();";
  clear();
  return script;
}

void EventBatch::clear() {
  calls_.clear();
  calls_.shrink_to_fit();
  deliveries_ = 0;
}

}  // namespace harvelo::fw::gtk
