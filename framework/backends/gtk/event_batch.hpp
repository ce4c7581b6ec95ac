// Events bound for one web view, gathered until the loop next runs and then delivered in a
// single script evaluation. A burst of events costs the page one evaluation instead of one per
// event, while every listener is still called once per event, in emission order, with a
// payload object of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/invoke.hpp"

namespace harvelo::fw::gtk {

class EventBatch {
 public:
  // (event id, page callback id) pairs, as ListenerRegistry::for_event answers them.
  using Listeners = std::vector<std::pair<uint64_t, uint64_t>>;

  // Queues the delivery of `event` to each listener, after everything queued before.
  void add(const Listeners& listeners, std::string_view event, const Json& payload);

  bool empty() const { return deliveries_ == 0; }
  // Listener calls queued.
  size_t size() const { return deliveries_; }

  // The script that makes every queued call in order; the batch is empty afterwards. A call
  // that throws does not stop the ones after it (the page's dispatcher reports the throw).
  std::string take();

  // Drops what is queued: the document the calls were meant for is gone.
  void clear();

 private:
  std::string calls_;
  size_t deliveries_ = 0;
};

}  // namespace harvelo::fw::gtk
