#include "framework/backends/gtk/page_transport.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "framework/backends/gtk/gtk_backend.hpp"
#include "framework/backends/gtk/ipc.hpp"
#include "framework/log.hpp"

namespace harvelo::fw::gtk {
namespace {

constexpr std::string_view kTarget = "harvelo::webview";

constexpr gint64 kMaxDeliveryDelayUs = 16000;

using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, Released<&webkit_script_message_reply_unref>>;

// A pending page call: the WebKit reply object and the script context its answer is made in.
// Released on the loop thread only.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<LoopQueue> loop, WebKitScriptMessageReply* reply, JSCContext* context)
      : loop_(std::move(loop)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (loop_->is_loop_thread()) return;
    // Elsewhere the loop releases them; when the loop is gone the process is ending: they leak.
    (void)loop_->post([reply = reply_.release(), context = context_.release()] {
      ReplyPtr(reply).reset();
      GObjectPtr<JSCContext>(context).reset();
    });
  }

  void send(const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  std::shared_ptr<LoopQueue> loop_;
  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

// Hands the view's queued events to its page, in scripts of at most
// EventBatch::kMaxCallsPerScript listener calls, as many as the batch lets be in flight. The page
// runs them in order.
void deliver_events(const std::shared_ptr<View>& view);

struct EventScript {
  std::weak_ptr<View> view;
  uint64_t document;
};

void on_events_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventScript> script(static_cast<EventScript*>(data));
  GError* error = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  GErrorPtr owned_error(error);
  auto view = script->view.lock();
  if (view && view->events.script_ran(script->document)) deliver_events(view);
}

void deliver_events(const std::shared_ptr<View>& view) {
  while (auto script = view->events.next_script()) {
    const char* uri = view->alive() ? webkit_web_view_get_uri(view->web_view) : nullptr;
    if (!is_app_origin(uri ? uri : "")) return view->events.clear();
    webkit_web_view_evaluate_javascript(view->web_view, script->text.c_str(), static_cast<gssize>(script->text.size()),
                                        nullptr, nullptr, nullptr, &on_events_evaluated,
                                        new EventScript{view, script->document});
  }
}

// ---- Page signals ----------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // The windows only ever show the application's own pages: a page of another origin would
  // reach the script message handler without the transport's origin guarantees.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  if (is_app_origin(target) || target == "about:blank") return FALSE;
  log::warn(kTarget, "window {}: navigation to {} refused", view->label, target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  // A new document: the listeners of the old one are gone with it.
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    auto* view = static_cast<View*>(data);
    view->committed = true;
    view->listeners.clear();
    view->events.clear();
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->listeners.clear();
  view->events.clear();
  log::warn(kTarget, "the web process of window {} ended ({}); reloading its page", view->label,
            reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                 : "terminated");
  view->backend->window_event(*view, WindowEvent::Kind::WebContentEnded);
  if (!view->alive()) return;
  // Before its first load committed the view has nothing to reload but the blank page.
  if (view->committed) {
    webkit_web_view_reload(view->web_view);
  } else {
    webkit_web_view_load_uri(view->web_view, view->home.c_str());
  }
}

// The length of a JavaScript string in UTF-16 code units, read without converting the string;
// the small function that reads it is kept on the context. -1 when it cannot be read.
double js_string_length(JSCValue* value) {
  static constexpr const char* kKey = "harvelo-string-length";
  JSCContext* context = jsc_value_get_context(value);
  auto* length_of = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), kKey));
  if (length_of == nullptr) {
    GObjectPtr<JSCValue> made(jsc_context_evaluate(context, "(function (s) { return s.length; })", -1));
    if (!made || !jsc_value_is_function(made.get())) return -1;
    length_of = made.release();
    g_object_set_data_full(G_OBJECT(context), kKey, length_of, g_object_unref);
  }
  GObjectPtr<JSCValue> length(jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE));
  return length && jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : -1;
}

// The call's text, without the terminating zero the engine's bytes end with.
Result<Call> read_call(JSCValue* value) {
  GBytesPtr raw(jsc_value_to_string_as_bytes(value));
  gsize length = 0;
  const auto* bytes = raw ? static_cast<const char*>(g_bytes_get_data(raw.get(), &length)) : nullptr;
  if (bytes != nullptr && length > 0 && bytes[length - 1] == '\0') --length;
  return parse_call(std::string_view(bytes ? bytes : "", bytes ? length : 0));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  GtkBackend* backend = view->backend;
  auto pending = std::make_shared<PendingReply>(backend->loop(), reply, jsc_value_get_context(value));
  if (!view->alive() || backend->find(view->label).get() != view || !backend->host()) {
    pending->send(reply_text(InvokeAnswer::failure("window not found")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->send(reply_text(InvokeAnswer::failure("invalid call: expected a JSON text")));
    return TRUE;
  }
  // Converting a page's 100 MB message would itself hold the loop about a second: its length is
  // read first, and a message over the cap is refused unread (UTF-8 is never shorter than UTF-16).
  if (js_string_length(value) > static_cast<double>(kMaxMessageBytes)) {
    pending->send(reply_text(InvokeAnswer::failure(too_large_text())));
    return TRUE;
  }
  auto call = read_call(value);
  if (!call) {
    pending->send(reply_text(InvokeAnswer::failure(call.error().text)));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(view->web_view);
  InvokeRequest request{std::move(call.value().command), std::move(call.value().body), view->label,
                        is_app_origin(uri ? uri : "")};
  std::shared_ptr<LoopQueue> loop = backend->loop();
  // The answer goes at once, naming the events queued for the page before it (those emitted while
  // the call ran included): the page settles it once it has run them, as it would unbatched.
  std::weak_ptr<View> caller = backend->find(view->label);
  Responder responder([loop, pending, caller](InvokeAnswer answer) mutable {
    auto answer_page = [pending, caller, answer = std::move(answer)] {
      auto v = caller.lock();
      pending->send(reply_text(answer, v ? v->events.queued_in_document() : 0));
    };
    if (loop->is_loop_thread()) {
      answer_page();
    } else {
      (void)loop->post(std::move(answer_page));
    }
    pending.reset();
  });
  backend->host()->on_invoke(std::move(request), std::move(responder));
  return TRUE;
}

}  // namespace

void connect_page(View& view) {
  std::string script_source = transport_script(view.label);
  const gchar* allow[] = {"harvelo://localhost/*", nullptr};
  std::unique_ptr<WebKitUserScript, Released<&webkit_user_script_unref>> script(
      webkit_user_script_new(script_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(view.manager.get(), script.get());
  std::string signal = fmt::format("script-message-with-reply-received::{}", kMessageHandler);
  g_signal_connect(view.manager.get(), signal.c_str(), callback(&on_script_message), &view);
  webkit_user_content_manager_register_script_message_handler_with_reply(view.manager.get(),
                                                                         std::string(kMessageHandler).c_str(), nullptr);

  g_signal_connect(view.web_view, "load-changed", callback(&on_load_changed), &view);
  g_signal_connect(view.web_view, "decide-policy", callback(&on_decide_policy), &view);
  g_signal_connect(view.web_view, "web-process-terminated", callback(&on_web_process_terminated), &view);
}

void release_page(View& view) {
  g_signal_handlers_disconnect_by_data(view.manager.get(), &view);
  webkit_user_content_manager_unregister_script_message_handler(view.manager.get(),
                                                                std::string(kMessageHandler).c_str());
  view.manager.reset();
  view.listeners.clear();
  view.events.clear();
}

// ---- Event delivery --------------------------------------------------------------------------

EventDelivery::~EventDelivery() {
  if (source_) g_source_remove(source_);
}

void EventDelivery::emit(const std::vector<std::shared_ptr<View>>& views, const std::optional<std::string>& label,
                         const std::string& event, const Json& payload) {
  emit_payload(views, label, event, payload);
}

void EventDelivery::emit(const std::vector<std::shared_ptr<View>>& views, const std::optional<std::string>& label,
                         const std::string& event, const OrderedJson& payload) {
  emit_payload(views, label, event, payload);
}

template <class Payload>
void EventDelivery::emit_payload(const std::vector<std::shared_ptr<View>>& views,
                                 const std::optional<std::string>& label, const std::string& event,
                                 const Payload& payload) {
  for (const auto& view : views) {
    if (label && view->label != *label) continue;
    if (!view->alive()) continue;
    auto listeners = view->listeners.for_event(event);
    if (listeners.empty()) continue;
    const char* uri = webkit_web_view_get_uri(view->web_view);
    if (!is_app_origin(uri ? uri : "")) continue;
    if (view->events.empty()) views_with_events_.push_back(view);
    if constexpr (std::is_same_v<Payload, OrderedJson>) {
      view->events.add_ordered(listeners, event, payload);
    } else {
      view->events.add(listeners, event, payload);
    }
    if (!source_) {
      queued_at_ = g_get_monotonic_time();
      source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &EventDelivery::on_deliver, this, nullptr);
    } else if (g_get_monotonic_time() - queued_at_ > kMaxDeliveryDelayUs) {
      // A loop that does not fall idle must not hold events back.
      deliver_queued();
    }
  }
}

gboolean EventDelivery::on_deliver(gpointer data) {
  auto* self = static_cast<EventDelivery*>(data);
  self->source_ = 0;
  self->deliver_queued();
  return G_SOURCE_REMOVE;
}

void EventDelivery::deliver_queued() {
  if (source_) {
    g_source_remove(source_);
    source_ = 0;
  }
  auto views = std::exchange(views_with_events_, {});
  for (const auto& weak : views)
    if (auto view = weak.lock()) deliver_events(view);
}

}  // namespace harvelo::fw::gtk
