/*
 * Produces the script each page runs first and handles both sides of its messages.
 * transport_script fills the placeholders of a script that installs a frozen window.__harvelo_ipc.
 * Its invoke posts {cmd, args} or {cmd, bytes} as JSON through the "harvelo" message handler, and
 * it holds an answer that carries "after" until the page has run that many listener calls. Its
 * __deliver queues listener calls and drains them in slices of about 8 ms. On the shell side,
 * parse_call checks each message, reply_text builds the answer with its after count, the origin
 * helpers map app URIs to paths, and ListenerRegistry keeps event id to handler entries per event
 * name.
 */
#include "framework/backends/gtk/ipc.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <sstream>

#include "framework/json.hpp"

namespace harvelo::fw::gtk {
namespace {

// {LABEL} is replaced by the label as a JSON string. The page's globals are captured before any
// page script runs, so later changes to JSON or Map by a page cannot reach the transport.
constexpr std::string_view kTransport = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.harvelo;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "__harvelo_ipc")) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var hasOwn = Object.prototype.hasOwnProperty;
  var PromiseCtor = Promise;
  var encode = btoa;
  var fromCharCode = String.fromCharCode;
  var now = performance.now.bind(performance);
  var defer = setTimeout;
  var Channel = typeof MessageChannel === "function" ? MessageChannel : null;
  var callbacks = new Map();
  var nextId = 1;
  // Listener calls run in this document, and the answers that wait for the calls queued before
  // them ({after, settle}, in the order the shell answered, so by growing `after`).
  var ran = 0;
  var held = [];
  function text(e) {
    return String(e && e.message ? e.message : e);
  }
  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
                                            : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) s += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return encode(s);
  }
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var message;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          message = stringify({cmd: String(cmd), bytes: toBase64(args)});
        } else {
          message = stringify({cmd: String(cmd), args: args === undefined ? {} : args});
        }
      } catch (e) {
        reject(text(e));
        return;
      }
      if (message.length > MAX_MESSAGE) {
        reject(TOO_LARGE);
        return;
      }
      post(message).then(function (answer) {
        var reply;
        try {
          reply = parse(answer);
        } catch (e) {
          reject("invalid answer from the shell");
          return;
        }
        var ok = reply !== null && typeof reply === "object" && hasOwn.call(reply, "ok");
        var value = ok ? reply.ok
                       : reply !== null && typeof reply === "object" && typeof reply.err === "string"
                             ? reply.err : "invalid answer from the shell";
        var settle = function () {
          if (ok) resolve(value);
          else reject(value);
        };
        // The answer follows the listener calls the shell queued for this page before it.
        var after = reply !== null && typeof reply === "object" ? reply.after : 0;
        if (typeof after === "number" && after > ran) {
          held[held.length] = {after: after, settle: settle};
        } else {
          settle();
        }
      }, function (e) {
        reject(text(e));
      });
    });
  }
  function transformCallback(cb) {
    if (typeof cb !== "function") throw new TypeError("the callback must be a function");
    var id = nextId++;
    callbacks.set(id, cb);
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function dispatch(id, event) {
    var cb = callbacks.get(id);
    if (!cb) return;
    try {
      cb(event);
    } catch (e) {
      defer(function () { throw e; }, 0);
    }
  }
  // Listener calls delivered by the shell, in order: [callback id, event, callback id, event, ...].
  // They run at once; a long run is cut into slices of a few milliseconds, the rest continuing in
  // a task of its own, so that a burst of events never holds up the page's drawing and timers.
  // An answer held for the calls before it is settled as soon as they have run, and the slice
  // ends there, so that the caller goes on before the calls after it.
  var queue = [];
  var head = 0;
  var draining = false;
  var wake = null;
  if (Channel) {
    var slices = new Channel();
    slices.port1.onmessage = drain;
    wake = slices.port2.postMessage.bind(slices.port2, 0);
  }
  function release() {
    var n = 0;
    while (n < held.length && held[n].after <= ran) n++;
    if (n === 0) return false;
    var due = held;
    held = [];
    for (var i = n; i < due.length; i++) held[held.length] = due[i];
    for (var j = 0; j < n; j++) due[j].settle();
    return true;
  }
  function next() {
    if (wake) wake();
    else defer(drain, 0);
  }
  function drain() {
    var until = now() + 8;
    while (head < queue.length) {
      var id = queue[head];
      var event = queue[head + 1];
      queue[head] = queue[head + 1] = undefined;
      head += 2;
      ran++;
      dispatch(id, event);
      var released = held.length > 0 && release();
      if (head < queue.length && (released || now() >= until)) {
        next();
        return;
      }
    }
    queue = [];
    head = 0;
    draining = false;
  }
  function deliver(calls) {
    for (var i = 0; i < calls.length; i++) {
      queue[queue.length] = calls[i][0];
      queue[queue.length] = calls[i][1];
    }
    if (draining) return;
    draining = true;
    drain();
  }
  var ipc = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    label: {LABEL},
    __deliver: deliver
  });
  Object.defineProperty(window, "__harvelo_ipc", {value: ipc, enumerable: false, writable: false, configurable: false});
})();
)JS";

}  // namespace

std::string script_json(const Json& value) {
  // Compact output with non-ASCII escaped. Invalid UTF-8 is replaced with U+FFFD instead of making
  // dump throw.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string script_json(const OrderedJson& value) {
  return value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

std::string transport_script(std::string_view label) {
  std::string script(kTransport);
  const std::string placeholder = "{LABEL}";
  // Each find takes the first match. The label sits near the end of the script, after the
  // MAX_MESSAGE and TOO_LARGE uses, so the later replacements still reach the placeholders even
  // when the label contains those words.
  script.replace(script.find(placeholder), placeholder.size(), script_json(Json(std::string(label))));
  const std::string max = "MAX_MESSAGE", too_large = "TOO_LARGE";
  script.replace(script.find(max), max.size(), std::to_string(kMaxMessageBytes));
  script.replace(script.find(too_large), too_large.size(), script_json(Json(too_large_text())));
  return script;
}

std::string too_large_text() {
  return fmt::format("invalid call: the message is larger than {} bytes", kMaxMessageBytes);
}

Result<Call> parse_call(std::string_view message) {
  // Checked before parsing, so an oversized message is never parsed.
  if (message.size() > kMaxMessageBytes) return Error{too_large_text()};
  // Depth and value-count limits bound the work for deeply nested or very large input. Each limit
  // has its own error text below.
  auto parsed = parse_json(message, kMaxJsonDepth, kMaxMessageValues);
  if (!parsed) {
    if (too_deep(parsed.error())) return Error{fmt::format("invalid args: {}", kJsonTooDeep)};
    if (parsed.error().text.starts_with(kJsonTooManyValues))
      return Error{fmt::format("invalid call: the message {}", parsed.error().text)};
    return Error{"invalid call: expected a JSON object"};
  }
  Json doc = std::move(parsed).value();
  if (!doc.is_object()) return Error{"invalid call: expected a JSON object"};
  auto cmd = doc.find("cmd");
  // The command must be a non-empty string.
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return Error{"invalid call: missing command name"};
  Call call;
  call.command = cmd->get<std::string>();
  // When "bytes" is present it takes precedence and "args" is ignored.
  if (auto bytes = doc.find("bytes"); bytes != doc.end()) {
    if (!bytes->is_string()) return Error{"invalid call: `bytes` must be a base64 string"};
    const std::string& encoded = bytes->get_ref<const std::string&>();
    // g_base64_decode reports no errors, so the alphabet and the length (a multiple of 4) are
    // checked first. "AQID" passes and decodes to the bytes 1, 2, 3, and an empty string gives an
    // empty body.
    for (char c : encoded) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                c == '=';
      if (!ok) return Error{"invalid call: `bytes` must be a base64 string"};
    }
    if (encoded.size() % 4 != 0) return Error{"invalid call: `bytes` must be a base64 string"};
    gsize length = 0;
    g_autofree guchar* data = g_base64_decode(encoded.c_str(), &length);
    call.body = std::vector<uint8_t>(data, data + length);
    return call;
  }
  // A missing or null "args" gives an empty object, which is also what the page sends for
  // undefined.
  if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    call.body = std::move(*args);
  } else {
    call.body = Json::object();
  }
  return call;
}

std::string reply_text(const InvokeAnswer& answer, uint64_t after) {
  // The ordered form keeps the key order of a successful answer.
  if (answer.ok && answer.ordered) {
    OrderedJson reply{{"ok", *answer.ordered}};
    if (after > 0) reply["after"] = after;
    return script_json(reply);
  }
  Json reply;
  if (answer.ok) {
    reply = Json{{"ok", answer.value}};
  } else {
    // A non-string error is sent as its JSON text, because the page accepts "err" only when it is
    // a string.
    reply = Json{{"err", answer.value.is_string() ? answer.value : Json(answer.value.dump())}};
  }
  // "after" is omitted when it is 0, and the page then settles at once. With after 5, the page
  // holds the answer until its run count reaches 5.
  if (after > 0) reply["after"] = after;
  return script_json(reply);
}

namespace {
// Splits "harvelo://localhost/x?y#z": the part after the authority, or nullopt when the URI is not
// of the application's origin.
std::optional<std::string_view> after_origin(std::string_view uri) {
  if (uri.size() < kOrigin.size()) return std::nullopt;
  for (size_t i = 0; i < kOrigin.size(); ++i) {
    char c = uri[i];
    // ASCII capitals in the URI's first kOrigin.size() characters are folded to lower case before
    // each comparison.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kOrigin[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  return rest;
}
}  // namespace

bool is_app_origin(std::string_view uri) {
  return after_origin(uri).has_value();
}

std::optional<std::string> app_request_path(std::string_view uri) {
  auto rest = after_origin(uri);
  if (!rest) return std::nullopt;
  std::string_view path = *rest;
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::string("/");
  return std::string(path);
}

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", kOrigin, path);
}

bool wants_autoplay(const std::optional<std::string>& browser_args) {
  if (!browser_args) return false;
  std::istringstream in(*browser_args);
  std::string word;
  // Arguments are split on whitespace and the flag must match a whole word exactly.
  while (in >> word)
    if (word == "--autoplay-policy=no-user-gesture-required") return true;
  return false;
}

void ListenerRegistry::add(const std::string& event, uint64_t event_id, uint64_t handler) {
  // Adding an id already present for the event replaces its handler.
  by_event_[event][event_id] = handler;
}

bool ListenerRegistry::remove(const std::string& event, uint64_t event_id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return false;
  bool erased = it->second.erase(event_id) > 0;
  // An event left with no listeners is dropped, so the map holds only events that have some.
  if (it->second.empty()) by_event_.erase(it);
  return erased;
}

void ListenerRegistry::remove_handler(const std::string& event, uint64_t handler) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  // Removes every id under the event that has this handler.
  std::erase_if(it->second, [handler](const auto& entry) { return entry.second == handler; });
  if (it->second.empty()) by_event_.erase(it);
}

// Empty when the event has no listeners.
std::vector<std::pair<uint64_t, uint64_t>> ListenerRegistry::for_event(const std::string& event) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return out;
  for (const auto& [id, handler] : it->second) out.emplace_back(id, handler);
  return out;
}

}  // namespace harvelo::fw::gtk
