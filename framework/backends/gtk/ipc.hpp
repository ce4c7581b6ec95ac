// The platform-neutral half of the GTK backend's page transport: the script injected into every
// page of the application's origin, the message format of a call, the reply text and the
// per-view listener registry (event delivery: event_batch.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/invoke.hpp"
#include "framework/result.hpp"

namespace harvelo::fw::gtk {

inline constexpr std::string_view kScheme = "harvelo";
inline constexpr std::string_view kOrigin = "harvelo://localhost";
inline constexpr std::string_view kMessageHandler = "harvelo";

// The largest message a page may post (its JSON text, in UTF-8). The pages' own calls are a few
// KiB at most (an alert, a log record, a window's geometry for the store); 1 MiB leaves
// them a wide margin while a message at the cap still parses in a few milliseconds. A longer
// message is refused before it is parsed.
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;
// The most values (numbers, strings, arrays, objects...) in one message; the pages' calls hold a
// few dozen. Reading stops at the first one over, so no message costs more than this many.
inline constexpr size_t kMaxMessageValues = 10'000;

// The document-start script that defines `window.__harvelo_ipc` for the view labelled `label`.
std::string transport_script(std::string_view label);

// One call as the page posts it: {"cmd": "...", "args": <json>} or {"cmd": "...", "bytes": "<base64>"}.
struct Call {
  std::string command;
  std::variant<Json, std::vector<uint8_t>> body = Json::object();
};
Result<Call> parse_call(std::string_view message);
// The error of a message larger than kMaxMessageBytes.
std::string too_large_text();

// The reply text the page's promise receives: {"ok": value} or {"err": "text"}, with
// "after": n when the page is to settle it only once it has run the first n listener calls
// delivered to its document (the ones queued before the answer).
std::string reply_text(const InvokeAnswer& answer, uint64_t after = 0);

// JSON text that is also safe inside a script (ASCII only, so U+2028/U+2029 are escaped; invalid
// UTF-8 replaced).
std::string script_json(const Json& value);
std::string script_json(const OrderedJson& value);

// True when `uri` is a page of the application's own origin (scheme "harvelo", host "localhost").
bool is_app_origin(std::string_view uri);

// The still percent-encoded path of a request to the application's origin ("/", "/assets/index.js"),
// without query or fragment; nullopt for any other origin.
std::optional<std::string> app_request_path(std::string_view uri);

// The URI a window loads for its application path ("index.html", "help/index.html").
std::string app_url(std::string_view path);

// True when the engine switches ask for media autoplay without a user gesture.
bool wants_autoplay(const std::optional<std::string>& browser_args);

// Event listeners of one web view: event name -> {event id -> page callback id}.
class ListenerRegistry {
 public:
  void add(const std::string& event, uint64_t event_id, uint64_t handler);
  // False when no such listener existed.
  bool remove(const std::string& event, uint64_t event_id);
  // Removes the listeners of `event` that call `handler`.
  void remove_handler(const std::string& event, uint64_t handler);
  void clear() { by_event_.clear(); }
  // (event id, handler) pairs, in registration order of the ids.
  std::vector<std::pair<uint64_t, uint64_t>> for_event(const std::string& event) const;
  bool empty() const { return by_event_.empty(); }

 private:
  std::map<std::string, std::map<uint64_t, uint64_t>> by_event_;
};

}  // namespace harvelo::fw::gtk
