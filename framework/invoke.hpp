// One call from a page: a command name, its arguments, the calling window and a responder
// that carries exactly one answer back, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harvelo::fw {

using Json = nlohmann::json;
// An object whose keys keep the order in which they were added: for the payloads whose key
// order is part of their form.
using OrderedJson = nlohmann::ordered_json;

struct InvokeRequest {
  std::string command;
  std::variant<Json, std::vector<uint8_t>> body = Json::object();
  std::string window_label;
  bool local_origin = true;  // the page belongs to the application's own origin

  const Json* json() const { return std::get_if<Json>(&body); }
  bool is_bytes() const { return std::holds_alternative<std::vector<uint8_t>>(body); }
};

// The answer: a JSON value, or an error that always reaches the page as a JSON string.
struct InvokeAnswer {
  bool ok = true;
  Json value;  // the value, or the error text as a JSON string
  // When set, what the page receives: `value` with its keys in this order.
  std::optional<OrderedJson> ordered;

  static InvokeAnswer success(Json v) { return {true, std::move(v), std::nullopt}; }
  static InvokeAnswer success_ordered(OrderedJson v) { return {true, Json(v), std::move(v)}; }
  static InvokeAnswer failure(std::string text) { return {false, Json(std::move(text)), std::nullopt}; }
};

class Responder {
 public:
  using Sink = std::function<void(InvokeAnswer)>;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { respond(InvokeAnswer::success(std::move(value))); }
  void resolve_ordered(OrderedJson value) const { respond(InvokeAnswer::success_ordered(std::move(value))); }
  void reject(std::string text) const { respond(InvokeAnswer::failure(std::move(text))); }
  // Only the first answer is delivered.
  void respond(InvokeAnswer answer) const {
    if (!state_->answered.exchange(true)) state_->sink(std::move(answer));
  }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace harvelo::fw
