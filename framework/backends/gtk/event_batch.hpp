// Events bound for one web view, gathered until the loop next runs and then handed to the page
// together. A burst of events costs the page one evaluation per hundred listener calls instead
// of one per event, while every listener is still called once per event, in emission order, with a
// payload object of its own. The page's transport runs the calls, in slices when they are many.
// Calls are counted per document, so that an answer to the page can name how many of the calls
// delivered to its document come before it; the answer leaves at once and the page settles it
// once it has run them. Scripts are handed over a few at a time, each counted until the page has
// run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

  // Listener calls per script: bounds the text the page parses in one task.
  static constexpr size_t kMaxCallsPerScript = 100;

  // Scripts handed to the page and not yet run by it, at most. The page queues what they carry
  // and runs it in slices of its own, so more than one keeps it supplied without a round trip per
  // script; the bound keeps what the shell hands over close to what the page takes in.
  static constexpr unsigned kMaxScriptsInFlight = 4;

  // A script handed to the page, and the document it was made for.
  struct Script {
    std::string text;
    uint64_t document = 0;
  };

  // Queues the delivery of `event` to each listener, after everything queued before.
  void add(const Listeners& listeners, std::string_view event, const Json& payload);
  // The same, the payload's object keys in their order.
  void add_ordered(const Listeners& listeners, std::string_view event, const OrderedJson& payload);

  bool empty() const { return next_ == calls_.size(); }
  // Listener calls queued.
  size_t size() const { return calls_.size() - next_; }

  // The script that makes the oldest `max_calls` queued calls, in order, and takes them out of
  // the batch; empty when nothing is queued. A call that throws does not stop the ones after it
  // (the page's dispatcher reports the throw).
  std::string take(size_t max_calls = kMaxCallsPerScript);

  // The script of the oldest queued calls (as take makes it), when calls are queued and fewer
  // than kMaxScriptsInFlight scripts handed over are still to run; it counts as in flight until
  // script_ran.
  std::optional<Script> next_script();
  // The page ran a script handed over for `document`: room for the next one. Moot (false) when
  // that document is gone.
  bool script_ran(uint64_t document);
  unsigned in_flight() const { return in_flight_; }

  // Drops what is queued and forgets the scripts in flight: the document the calls were meant
  // for is gone. Counting starts again for the next one.
  void clear();

  // Calls queued for the current document, taken or not.
  uint64_t queued_in_document() const { return queued_; }

 private:
  void drop_taken();
  void add_serialised(const Listeners& listeners, std::string_view event, const std::string& body);

  std::vector<std::string> calls_;  // one "[callback, event]" array literal each
  size_t next_ = 0;
  uint64_t queued_ = 0;
  unsigned in_flight_ = 0;
  uint64_t document_ = 0;  // counts the documents: a script's completion for an older one is moot
};

}  // namespace harvelo::fw::gtk
