// The page transport of a view. Calls arrive through the WebKit script message handler
// "harvelo" and are answered through the reply WebKit hands over; events go back as scripts of
// listener calls evaluated in the page. Only pages of the application's origin take part.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/backends/gtk/view.hpp"
#include "framework/invoke.hpp"

namespace harvelo::fw::gtk {

// Installs the transport on a new view (its script for pages of the application's origin and the
// message handler) and follows the page's signals: navigation policy, new documents, an ended
// web process.
void connect_page(View& view);

// The window is gone: the transport, the listeners and the queued events go with it.
void release_page(View& view);

// An emission only queues the listener calls on the view; the queued calls of every view start
// on their way to its page when the loop is next idle (after the engine's own messages, so that
// a burst of calls from a page is answered first and its events go out in few scripts), at the
// latest 16 ms after the oldest was queued, a few scripts at a time; the answer to a call from
// the view's page follows the events queued before it. The emission's result is decided when it
// is queued, as it was when each event was evaluated at once.
class EventDelivery {
 public:
  EventDelivery() = default;
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;
  ~EventDelivery();

  // Queues `event` for the listeners of the views of `label` (of every view when unset).
  void emit(const std::vector<std::shared_ptr<View>>& views, const std::optional<std::string>& label,
            const std::string& event, const Json& payload);
  void emit(const std::vector<std::shared_ptr<View>>& views, const std::optional<std::string>& label,
            const std::string& event, const OrderedJson& payload);

 private:
  template <class Payload>
  void emit_payload(const std::vector<std::shared_ptr<View>>& views, const std::optional<std::string>& label,
                    const std::string& event, const Payload& payload);
  void deliver_queued();
  static gboolean on_deliver(gpointer data);

  std::vector<std::weak_ptr<View>> views_with_events_;  // in the order of their first queued event
  guint source_ = 0;                                    // the idle source that hands the queued events over
  gint64 queued_at_ = 0;                                // when the oldest of them was queued (monotonic, µs)
};

}  // namespace harvelo::fw::gtk
