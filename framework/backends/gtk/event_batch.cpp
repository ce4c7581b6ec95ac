/*
 * Queues event deliveries for one web view as JavaScript call entries, and hands them out as
 * scripts that pass them to window.__harvelo_ipc.__deliver. add and add_ordered serialise a
 * payload once and push one entry per listener. next_script hands out a script only while fewer
 * than kMaxScriptsInFlight are outstanding, and script_ran acknowledges one. clear bumps
 * document_, so an acknowledgement from a script sent to the page before it was replaced is
 * ignored.
 */
#include "framework/backends/gtk/event_batch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "framework/backends/gtk/ipc.hpp"

namespace harvelo::fw::gtk {

void EventBatch::add(const Listeners& listeners, std::string_view event, const Json& payload) {
  if (listeners.empty()) return;
  add_serialised(listeners, event, script_json(payload));
}

void EventBatch::add_ordered(const Listeners& listeners, std::string_view event, const OrderedJson& payload) {
  if (listeners.empty()) return;
  add_serialised(listeners, event, script_json(payload));
}

// Serialised once per event; each call still gets an object literal of its own.
void EventBatch::add_serialised(const Listeners& listeners, std::string_view event, const std::string& body) {
  const std::string name = script_json(Json(std::string(event)));
  for (const auto& [event_id, handler] : listeners)
    calls_.push_back(fmt::format("[{},{{\"event\":{},\"id\":{},\"payload\":{}}}]", handler, name, event_id, body));
  queued_ += listeners.size();
}

std::string EventBatch::take(size_t max_calls) {
  std::string script;
  // At least one entry is taken even when max_calls is 0, and never more than size().
  const size_t count = std::min(size(), std::max<size_t>(max_calls, 1));
  if (count == 0) return script;
  // The 64 bytes are for the wrapper text; the 2 per entry are for the ",\n" separator.
  size_t length = 64;
  for (size_t i = next_; i < next_ + count; ++i) length += calls_[i].size() + 2;
  script.reserve(length);
  // The leading test makes the script do nothing on a page where the IPC object is not set up.
  script += "window.__harvelo_ipc && window.__harvelo_ipc.__deliver([\n";
  for (size_t i = next_; i < next_ + count; ++i) {
    if (i != next_) script += ",\n";
    script += calls_[i];
  }
  script += "]);";
  next_ += count;
  // Once every entry has been taken, the storage is released and next_ is reset, so calls_ does
  // not keep growing.
  if (empty()) drop_taken();
  return script;
}

std::optional<EventBatch::Script> EventBatch::next_script() {
  if (empty() || in_flight_ >= kMaxScriptsInFlight) return std::nullopt;
  ++in_flight_;
  return Script{take(), document_};
}

bool EventBatch::script_ran(uint64_t document) {
  // A stale document, or no script outstanding, leaves the count untouched.
  if (document != document_ || in_flight_ == 0) return false;
  --in_flight_;
  return true;
}

void EventBatch::drop_taken() {
  // Assigning an empty vector, rather than calling clear, also gives back the vector's storage.
  calls_ = {};
  next_ = 0;
}

void EventBatch::clear() {
  drop_taken();
  // Scripts sent to the old page are no longer counted, so the in-flight limit starts again from
  // zero.
  queued_ = 0;
  in_flight_ = 0;
  ++document_;
}

}  // namespace harvelo::fw::gtk
