/*
 * Carries desktop notifications between the pages, the shell and the session-bus notification
 * service. Page commands go through a table of handlers that check their JSON arguments and then
 * reach one Center, which the plugin's setup stores in a function-local static slot. The Center
 * connects to the bus only when a call first needs it, and queues calls until the connection
 * arrives. It sends each method asynchronously and retries once over a fresh connection if the old
 * one closed. It remembers the notifications it showed, so close, get_active and the closed and
 * action signals can find them; action signals become events for the pages.
 */
#include "framework/plugins/notification/notification_plugin.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/gio/session_bus.hpp"
#include "framework/plugins/core/command_table.hpp"

namespace harvelo::fw {
namespace {

constexpr size_t kMaxText = 64 * 1024;         // title, body and ids from a page
constexpr size_t kMaxActive = 256;             // notifications remembered for get_active/cancel
constexpr size_t kMaxActionTypes = 64;         // registered action types
constexpr size_t kMaxActionsPerType = 16;      // actions of one type
constexpr size_t kMaxIconBytes = 1024 * 1024;  // an icon file of the application
constexpr size_t kMaxWaiting = 256;            // calls waiting for the session bus connection
constexpr const char* kActionEventPrefix = "notification://";

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";

// One button offered with a notification; its id comes back in the ActionInvoked signal, and its
// title is what the service shows.
struct Action {
  std::string id;
  std::string title;
};

// A notification as read from a page's options or built by notification::show; an empty icon or
// action_type means none.
struct Content {
  std::string title;
  std::string body;
  std::optional<int32_t> id;  // chosen by the page; otherwise the service's id
  std::string icon;           // a file of the application
  std::string action_type;
};

// One shown notification; close matches it by the page's id, and the signals match it by the
// service id.
struct Active {
  int32_t id = 0;           // as the page knows it
  uint32_t service_id = 0;  // as the service knows it
  std::string title;
  std::string body;
  std::vector<std::string> actions;  // the action ids offered with it
  std::string action_type;
};

// Turns a GError into its message and frees it, so the caller must not touch `error` afterwards; a
// null error or message gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// One reference to a GVariant (the parameters of a call, a reply).
struct VariantRef {
  // Sinking takes over a floating reference, so a value fresh from g_variant_new is owned here and
  // unreffed once; a null value stays null and is sent as no parameters.
  explicit VariantRef(GVariant* v) : value(v ? g_variant_ref_sink(v) : nullptr) {}
  ~VariantRef() {
    if (value) g_variant_unref(value);
  }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  GVariant* value;
};

// What a call to the service gives: its reply, or an error text.
using Reply = std::function<void(std::shared_ptr<VariantRef> reply, const std::string& error)>;

// The plugin's state and its link to the notification service; lives on the event-loop thread
// only. Every call to the service is asynchronous and ends after kNotificationServiceTimeoutMs
// at the latest, so a service that hangs costs the caller an error, never the loop a wait.
class Center : public std::enable_shared_from_this<Center> {
 public:
  Center(WeakAppHandle app, std::string app_name) : app_(std::move(app)), app_name_(std::move(app_name)) {}
  ~Center() { drop_connection(); }
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  void show(const AppHandle& app, const Content& content, std::function<void(Result<int32_t>)> done);
  void close(const std::vector<int32_t>& ids, std::function<void(Status)> done);
  // GetServerInformation serves only as a probe: any reply counts as true, and any error (no bus,
  // no service, timeout) counts as false.
  void service_answers(std::function<void(bool)> done) {
    call("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
         [done = std::move(done)](const std::shared_ptr<VariantRef>&, const std::string& error) {
           done(error.empty());
         });
  }
  // Lists the page's ids with the unescaped title and body, oldest first.
  Json list_active() const {
    Json out = Json::array();
    for (const auto& a : active_) out.push_back({{"id", a.id}, {"title", a.title}, {"body", a.body}});
    return out;
  }
  // Replaces every registered type at once; notifications already shown keep the action ids they
  // were shown with.
  void set_action_types(std::map<std::string, std::vector<Action>> types) { action_types_ = std::move(types); }

 private:
  // Calls one method of the service; `reply` runs on the loop when it answers, fails or times out.
  void call(const char* method, GVariant* parameters, const GVariantType* reply_type, Reply reply);
  struct PendingCall;
  void send(std::unique_ptr<PendingCall> pending);
  void with_connection(std::function<void(GDBusConnection*, const std::string& error)> then);
  void on_bus(GDBusConnection* connection, const std::string& error);
  // Unsubscribing before the unref stops on_signal from being handed this Center once the
  // connection is gone; this runs both when a closed connection is found and from the destructor.
  void drop_connection() {
    if (connection_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(connection_, closed_signal_);
    g_dbus_connection_signal_unsubscribe(connection_, action_signal_);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data);
  // Only the first entry with that service id is dropped; an id that is not remembered, for
  // instance one evicted by remember, changes nothing.
  void on_closed(uint32_t service_id) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->service_id == service_id) {
        active_.erase(it);
        return;
      }
    }
  }
  // Nothing is emitted for a service id that is not remembered or for an action id the
  // notification was not shown with; the app handle is weak, so a gone application also gets
  // nothing.
  void on_action(uint32_t service_id, const std::string& action) {
    auto app = app_.lock();
    if (!app) return;
    for (const auto& a : active_) {
      if (a.service_id != service_id) continue;
      if (std::find(a.actions.begin(), a.actions.end(), action) == a.actions.end()) return;
      Json payload{
          {"id", a.id}, {"actionTypeId", a.action_type}, {"actionId", action}, {"title", a.title}, {"body", a.body}};
      (void)app.emit(std::string(kActionEventPrefix) + "actionPerformed", payload);
      return;
    }
  }
  // Keeps at most kMaxActive entries by dropping the oldest: the 257th notification evicts the
  // first, which can then no longer be closed or report actions.
  void remember(Active active) {
    if (active_.size() >= kMaxActive) active_.pop_front();
    active_.push_back(std::move(active));
  }

  WeakAppHandle app_;
  std::string app_name_;
  // An owned reference, set by on_bus and released by drop_connection; it stays null until the
  // first call needs the bus.
  GDBusConnection* connection_ = nullptr;
  guint closed_signal_ = 0;
  guint action_signal_ = 0;
  // True while a session_bus_get is outstanding, so further calls only join waiting_ instead of
  // opening more connections.
  bool connecting_ = false;
  // Callbacks queued until the bus connection arrives, capped at kMaxWaiting.
  std::vector<std::function<void(GDBusConnection*, const std::string&)>> waiting_;
  std::deque<Active> active_;
  std::map<std::string, std::vector<Action>> action_types_;
};

// A function-local static holds the single Center; setup replaces it and the plugin's destructor
// resets it.
std::shared_ptr<Center>& center_slot() {
  static std::shared_ptr<Center> center;  // event-loop thread only
  return center;
}

// A connection found closed is dropped first, so a fresh one is requested. With a live connection
// `then` runs at once, before with_connection returns. Otherwise it waits in waiting_, or fails at
// once when 256 calls are already waiting.
void Center::with_connection(std::function<void(GDBusConnection*, const std::string& error)> then) {
  if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) drop_connection();
  if (connection_ != nullptr) return then(connection_, {});
  if (waiting_.size() >= kMaxWaiting) return then(nullptr, "too many notification calls are waiting for the bus");
  waiting_.push_back(std::move(then));
  if (connecting_) return;
  connecting_ = true;
  // The callback holds only a weak reference; if the Center is gone by the time the bus answers,
  // the new connection is released here instead of being stored.
  session_bus_get(nullptr, [weak = weak_from_this()](GDBusConnection* connection, const std::string& error) {
    auto center = weak.lock();
    if (!center) {
      if (connection) g_object_unref(connection);
      return;
    }
    center->on_bus(connection, error);
  });
}

// On failure connection_ stays null, so every waiting call gets the bus error and the next call
// starts a new attempt.
void Center::on_bus(GDBusConnection* connection, const std::string& error) {
  connecting_ = false;
  if (connection != nullptr) {
    connection_ = connection;
    // The session bus going away must not end the application.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Both subscriptions filter on sender, interface, member and object path, and pass the raw
    // Center pointer, which drop_connection keeps valid by unsubscribing.
    closed_signal_ =
        g_dbus_connection_signal_subscribe(connection_, kService, kService, "NotificationClosed", kServicePath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Center::on_signal, this, nullptr);
    action_signal_ =
        g_dbus_connection_signal_subscribe(connection_, kService, kService, "ActionInvoked", kServicePath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Center::on_signal, this, nullptr);
  }
  // The queue is moved out and cleared before any callback runs, so a callback that calls
  // with_connection again, such as a resend, queues into a fresh list rather than the one being
  // walked.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& then : waiting) then(connection_, error);
}

void Center::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
  auto* center = static_cast<Center*>(data);
  // The parameter type is checked before g_variant_get, which would otherwise be handed a tuple of
  // the wrong shape; the close reason is read but not used.
  if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    center->on_closed(id);
  } else if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // &s borrows the string from parameters; on_action copies it into a std::string before this
    // handler returns.
    g_variant_get(parameters, "(u&s)", &id, &action);
    center->on_action(id, action);
  }
}

// Everything needed to send one call again: the parameters are shared, so a resend reuses the same
// GVariant, and resent limits the retry to one.
struct Center::PendingCall {
  std::weak_ptr<Center> center;
  std::string method;
  std::shared_ptr<VariantRef> params;
  const GVariantType* reply_type;
  Reply reply;
  bool resent = false;
};

// Every reply passes through `guarded`, so a Center destroyed while a call is in flight never runs
// the caller's callback.
void Center::call(const char* method, GVariant* parameters, const GVariantType* reply_type, Reply reply) {
  // A reply that arrives after the plugin has gone answers nobody.
  Reply guarded = [weak = weak_from_this(), reply = std::move(reply)](std::shared_ptr<VariantRef> value,
                                                                      const std::string& error) {
    if (weak.lock()) reply(std::move(value), error);
  };
  send(std::make_unique<PendingCall>(
      PendingCall{weak_from_this(), method, std::make_shared<VariantRef>(parameters), reply_type, std::move(guarded)}));
}

void Center::send(std::unique_ptr<PendingCall> call) {
  // Shared, so the connection callback and the asynchronous completion can both hold the call.
  std::shared_ptr<PendingCall> shared(std::move(call));
  with_connection([shared](GDBusConnection* connection, const std::string& bus_error) {
    // No connection means the bus could not be reached or the waiting queue was full; the caller
    // gets that text at once.
    if (connection == nullptr) return shared->reply(nullptr, bus_error);
    g_dbus_connection_call(
        connection, kService, kServicePath, kService, shared->method.c_str(), shared->params->value, shared->reply_type,
        G_DBUS_CALL_FLAGS_NONE, kNotificationServiceTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap-held shared_ptr passed as user data below, so it is freed on every
          // path out of this callback.
          std::unique_ptr<std::shared_ptr<PendingCall>> holder(static_cast<std::shared_ptr<PendingCall>*>(data));
          PendingCall& pending = **holder;
          GError* failure = nullptr;
          GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
          if (value != nullptr) return pending.reply(std::make_shared<VariantRef>(value), {});
          // The bus this connection led to went away (a restarted session bus): once, the call
          // goes again over a new connection.
          auto center = pending.center.lock();
          if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CLOSED) && !pending.resent && center) {
            g_error_free(failure);
            pending.resent = true;
            // The fields move into a new PendingCall with resent set, so a second
            // closed-connection error falls through to the error reply; with_connection drops the
            // closed connection and asks for a new one.
            return center->send(std::make_unique<PendingCall>(std::move(pending)));
          }
          bool timed_out = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
          std::string text = take_error(failure);
          // With the 3000 ms limit this reads "the notification service did not answer within 3000
          // ms".
          if (timed_out)
            text = fmt::format("the notification service did not answer within {} ms", kNotificationServiceTimeoutMs);
          pending.reply(nullptr, text);
        },
        new std::shared_ptr<PendingCall>(shared));
  });
}

// The image of an application file as the "image-data" hint (width, height, row stride, alpha,
// bits per sample, channels, pixels).
Result<GVariant*> icon_hint(const AppHandle& app, const std::string& name) {
  // A leading slash is added before the lookup, so "img/a.png" and "/img/a.png" name the same
  // asset; a missing lookup, a missing asset and an HTML mime type all give the same not-found
  // error.
  const auto& assets = app.context().assets;
  std::string path = name.starts_with('/') ? name : "/" + name;
  std::optional<Asset> asset = assets ? assets(path) : std::nullopt;
  if (!asset || asset->mime_type.find("html") != std::string::npos)
    return Error{fmt::format("icon not found among the application's files: {}", name)};
  // The size is checked before decoding, so a file over 1 MiB never reaches the loader.
  if (asset->bytes.size() > kMaxIconBytes) return Error{fmt::format("icon {} is too large", name)};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, asset->bytes.data(), asset->bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!ok || pixbuf == nullptr) {
    // After a failed write the loader is still closed before it is unreffed; when decoding
    // succeeded but gave no pixbuf, error is null and the message reads "not an image".
    if (ok)
      error = nullptr;
    else
      (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Error{fmt::format("icon {} cannot be read: {}", name, error ? take_error(error) : "not an image")};
  }
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  int bits = gdk_pixbuf_get_bits_per_sample(pixbuf);
  // The last row holds only its pixels, not a full stride.
  gsize length = static_cast<gsize>(stride) * static_cast<gsize>(height - 1) +
                 static_cast<gsize>(width) * static_cast<gsize>((channels * bits + 7) / 8);
  GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(pixbuf), length, 1);
  GVariant* hint =
      g_variant_new("(iiibii@ay)", width, height, stride, gdk_pixbuf_get_has_alpha(pixbuf), bits, channels, pixels);
  // The pixbuf belongs to the loader, so the loader is unreffed only after the pixels have been
  // wrapped into the variant.
  g_object_unref(loader);
  return hint;
}

// The icon is decoded synchronously before anything is sent, so a bad icon fails `done` without
// reaching the service. GetCapabilities and Notify then run in sequence, and the notification is
// remembered only once Notify has answered with its service id.
void Center::show(const AppHandle& app, const Content& content, std::function<void(Result<int32_t>)> done) {
  std::shared_ptr<VariantRef> image;
  if (!content.icon.empty()) {
    auto hint = icon_hint(app, content.icon);
    if (!hint) return done(hint.error());
    image = std::make_shared<VariantRef>(hint.value());
  }
  std::vector<Action> actions;
  // An empty or unregistered action type gives no actions, and the notification is shown without
  // buttons.
  if (auto type = action_types_.find(content.action_type); !content.action_type.empty() && type != action_types_.end())
    actions = type->second;
  // Servers that read the body as markup would otherwise take a page's text for tags and links,
  // so the capabilities are asked first.
  call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
       [weak = weak_from_this(), content, image, actions, done = std::move(done)](
           const std::shared_ptr<VariantRef>& caps, const std::string& caps_error) mutable {
         auto self = weak.lock();
         if (!self) return;
         if (!caps) return done(Error{caps_error});
         bool markup = false;
         GVariantIter* iter = nullptr;
         const gchar* cap = nullptr;
         g_variant_get(caps->value, "(as)", &iter);
         while (g_variant_iter_loop(iter, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
         g_variant_iter_free(iter);
         std::string body = content.body;
         // The body is escaped only for a server that announces body-markup, so "a<b" becomes
         // "a&lt;b"; the remembered body stays the page's original text.
         if (markup && !body.empty()) {
           gchar* escaped = g_markup_escape_text(body.c_str(), -1);
           body = escaped;
           g_free(escaped);
         }
         GVariantBuilder action_list;
         g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
         // The action list alternates id and title, giving the service pairs.
         for (const auto& a : actions) {
           g_variant_builder_add(&action_list, "s", a.id.c_str());
           g_variant_builder_add(&action_list, "s", a.title.c_str());
         }
         GVariantBuilder hints;
         g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
         if (image) g_variant_builder_add(&hints, "{sv}", "image-data", image->value);
         // A replaces id of 0 asks for a new notification, the app icon is left empty in favour of
         // the image-data hint, and -1 lets the server choose how long it shows.
         GVariant* parameters = g_variant_new("(susssasa{sv}i)", self->app_name_.c_str(), 0u, "", content.title.c_str(),
                                              body.c_str(), &action_list, &hints, -1);
         self->call("Notify", parameters, G_VARIANT_TYPE("(u)"),
                    [weak, content, actions, done = std::move(done)](const std::shared_ptr<VariantRef>& reply,
                                                                     const std::string& error) {
                      auto center = weak.lock();
                      if (!center) return;
                      if (!reply) return done(Error{error});
                      guint32 service_id = 0;
                      g_variant_get(reply->value, "(u)", &service_id);
                      // A page-chosen id is returned and remembered instead of the service's; the
                      // service id is still kept for signals and closing.
                      int32_t id = content.id.value_or(static_cast<int32_t>(service_id));
                      Active active{id, service_id, content.title, content.body, {}, content.action_type};
                      for (const auto& a : actions) active.actions.push_back(a.id);
                      center->remember(std::move(active));
                      done(id);
                    });
       });
}

// Each requested id removes the first remembered entry with that id. Ids that are not remembered
// are skipped, and a repeated id removes a second entry only if one exists. With nothing to close,
// `done` succeeds without contacting the service.
void Center::close(const std::vector<int32_t>& ids, std::function<void(Status)> done) {
  std::vector<uint32_t> service_ids;
  for (int32_t id : ids) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->id != id) continue;
      service_ids.push_back(it->service_id);
      active_.erase(it);
      break;
    }
  }
  if (service_ids.empty()) return done({});
  // Answers once every close has been answered, with the first error.
  struct Progress {
    size_t left;
    std::optional<std::string> error;
    std::function<void(Status)> done;
  };
  // Shared by all CloseNotification callbacks; left counts down, so three ids answer `done` on the
  // third reply, with the first error seen if any.
  auto progress = std::make_shared<Progress>(Progress{service_ids.size(), std::nullopt, std::move(done)});
  for (uint32_t service_id : service_ids) {
    call("CloseNotification", g_variant_new("(u)", service_id), nullptr,
         [progress](const std::shared_ptr<VariantRef>&, const std::string& error) {
           if (!error.empty() && !progress->error) progress->error = error;
           if (--progress->left > 0) return;
           if (progress->error) return progress->done(Error{*progress->error});
           progress->done({});
         });
  }
}

// ---- arguments -------------------------------------------------------------------------------

const Json* find_key(const Json* object, const char* key) {
  // A key holding JSON null counts as absent, as does any key of a non-object.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() || it->is_null() ? nullptr : &*it;
}

// `field` is the JSON key that is read, and `key` is the argument name errors are reported under;
// a missing optional field yields an empty string.
Result<std::string> text_field(const Args& args, const Json* object, const char* field, std::string_view key,
                               bool required) {
  const Json* v = find_key(object, field);
  if (v == nullptr) {
    if (required) return args.error(key, fmt::format("command {} missing required key {}", args.command(), field));
    return std::string();
  }
  if (!v->is_string()) return args.error(key, fmt::format("`{}` must be a string", field));
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > kMaxText) return args.error(key, fmt::format("`{}` is longer than {} bytes", field, kMaxText));
  // Text must be valid UTF-8 without NUL bytes, since it later reaches GLib as C strings that
  // would end at the first NUL.
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) || s.find('\0') != std::string::npos)
    return args.error(key, fmt::format("`{}` is not valid text", field));
  return s;
}

Result<std::optional<int32_t>> id_field(const Args& args, const Json* v, std::string_view key) {
  if (v == nullptr) return std::optional<int32_t>();
  // Only integers in the int32 range pass, so 2147483648 and 1.5 are both rejected; an absent
  // value gives an empty optional.
  if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)
    return args.error(key, "a notification id must be a 32-bit integer");
  return std::optional<int32_t>(static_cast<int32_t>(v->get<int64_t>()));
}

// The keys are looked up in the call's JSON object; a call without one has none of them.
Result<Content> read_content(const Call& call) {
  const Args& args = call.args;
  const Json* options = find_key(call.request.json(), "options");
  if (options == nullptr)
    return args.error("options", fmt::format("command {} missing required key options", args.command()));
  if (!options->is_object()) return args.error("options", "expected an object");
  // Only title is required; body, icon, actionTypeId and id default to empty.
  Content c;
  auto title = text_field(args, options, "title", "options", true);
  if (!title) return title.error();
  c.title = std::move(title.value());
  auto body = text_field(args, options, "body", "options", false);
  if (!body) return body.error();
  c.body = std::move(body.value());
  auto icon = text_field(args, options, "icon", "options", false);
  if (!icon) return icon.error();
  c.icon = std::move(icon.value());
  auto type = text_field(args, options, "actionTypeId", "options", false);
  if (!type) return type.error();
  c.action_type = std::move(type.value());
  auto id = id_field(args, find_key(options, "id"), "options");
  if (!id) return id.error();
  c.id = id.value();
  return c;
}

Result<std::vector<int32_t>> read_ids(const Call& call) {
  const Args& args = call.args;
  const Json* list = find_key(call.request.json(), "notifications");
  if (list == nullptr)
    return args.error("notifications", fmt::format("command {} missing required key notifications", args.command()));
  if (!list->is_array()) return args.error("notifications", "expected an array");
  // At most kMaxActive ids, the most that can be remembered.
  if (list->size() > kMaxActive) return args.error("notifications", "too many notifications");
  std::vector<int32_t> ids;
  for (const auto& item : *list) {
    // Each entry may be a bare id or an object carrying one in `id`; an object without an id gives
    // an empty optional, which the check below rejects.
    const Json* v = item.is_object() ? find_key(&item, "id") : &item;
    auto id = id_field(args, v, "notifications");
    if (!id) return id.error();
    if (!id.value()) return args.error("notifications", "a notification id must be a 32-bit integer");
    ids.push_back(*id.value());
  }
  return ids;
}

Result<std::map<std::string, std::vector<Action>>> read_action_types(const Call& call) {
  const Args& args = call.args;
  const Json* types = find_key(call.request.json(), "types");
  if (types == nullptr) return args.error("types", "command register_action_types missing required key types");
  if (!types->is_array() || types->size() > kMaxActionTypes)
    return args.error("types", fmt::format("expected an array of at most {} action types", kMaxActionTypes));
  std::map<std::string, std::vector<Action>> out;
  for (const auto& type : *types) {
    auto id = text_field(args, &type, "id", "types", true);
    if (!id) return id.error();
    // Every type must carry an actions array of at most 16 entries, and each action needs an id
    // and a title.
    const Json* actions = find_key(&type, "actions");
    if (actions == nullptr || !actions->is_array() || actions->size() > kMaxActionsPerType)
      return args.error("types", fmt::format("`actions` must be an array of at most {} actions", kMaxActionsPerType));
    std::vector<Action> list;
    for (const auto& action : *actions) {
      auto aid = text_field(args, &action, "id", "types", true);
      if (!aid) return aid.error();
      auto title = text_field(args, &action, "title", "types", true);
      if (!title) return title.error();
      list.push_back({aid.value(), title.value()});
    }
    // A type id given twice keeps its later list of actions.
    out[id.value()] = std::move(list);
  }
  return out;
}

const char* permission(bool granted) {
  return granted ? "granted" : "denied";
}

// ---- the plugin ------------------------------------------------------------------------------

// The center the plugin's set-up made.
Result<Center*> set_up_center() {
  // Commands issued before setup, or after the plugin's destructor has reset the slot, fail with
  // this text instead of reaching a Center.
  auto& center = center_slot();
  if (!center) return Error{"the notification plugin is not set up"};
  return center.get();
}

void show_notification(const Call& call, const Responder& responder) {
  auto center = set_up_center();
  if (!center) return responder.reject(center.error().text);
  auto content = read_content(call);
  if (!content) return responder.reject(content.error().text);
  // The responder is copied into the callback, which runs later on the loop when Notify answers or
  // fails.
  center.value()->show(call.app, content.value(), [responder](Result<int32_t> id) {
    id ? responder.resolve(id.value()) : responder.reject(id.error().text);
  });
}

void close_notifications(const Call& call, const Responder& responder) {
  auto center = set_up_center();
  if (!center) return responder.reject(center.error().text);
  auto ids = read_ids(call);
  if (!ids) return responder.reject(ids.error().text);
  center.value()->close(ids.value(), [responder](Status closed) { answer(responder, closed); });
}

// Answers whether the service answers, in the form `of` gives it.
ReplyBody service_answers(Json (*of)(bool granted)) {
  // `of` shapes the boolean into the reply each permission command expects: a bare boolean, a
  // "granted"/"denied" string, or an object with display.
  return [of](const Call&, const Responder& responder) {
    auto center = set_up_center();
    if (!center) return responder.reject(center.error().text);
    center.value()->service_answers([responder, of](bool granted) { responder.resolve(of(granted)); });
  };
}

Result<Json> get_active(const Call&) {
  auto center = set_up_center();
  if (!center) return center.error();
  return center.value()->list_active();
}

Result<Json> register_action_types(const Call& call) {
  auto center = set_up_center();
  if (!center) return center.error();
  auto types = read_action_types(call);
  if (!types) return types.error();
  center.value()->set_action_types(std::move(types.value()));
  return Json(nullptr);
}

Result<Json> register_listener(const Call& call) {
  auto center = set_up_center();
  if (!center) return center.error();
  // The event text is checked before the handler; only "actionPerformed" is accepted, and the
  // listener is registered under the prefixed name that on_action emits.
  auto event = text_field(call.args, call.request.json(), "event", "event", true);
  if (!event) return event.error();
  const Json* handler = find_key(call.request.json(), "handler");
  if (event.value() != "actionPerformed") return call.args.error("event", "expected \"actionPerformed\"");
  // A handler must be a non-negative integer, so reading it as uint64_t keeps its value.
  if (handler == nullptr || !handler->is_number_integer() || handler->get<int64_t>() < 0)
    return call.args.error("handler", "expected a callback id");
  auto id = call.app.listen(call.request.window_label, kActionEventPrefix + event.value(), handler->get<uint64_t>());
  if (!id) return id.error();
  return Json(id.value());
}

// Scheduled and pending notifications and channels exist only on mobile systems.
Result<Json> mobile_only(const Call&) {
  // This still fails when the plugin is not set up, like the other commands; otherwise it gives an
  // empty list.
  auto center = set_up_center();
  if (!center) return center.error();
  return Json::array();
}

class NotificationPlugin final : public TablePlugin {
 public:
  // Several command names share a handler: notify and show both display, cancel and remove_active
  // both close, and four permission commands probe the service.
  NotificationPlugin()
      : TablePlugin("notification",
                    {
                        {"notify", show_notification},
                        {"show", show_notification},
                        {"is_permission_granted", service_answers([](bool granted) { return Json(granted); })},
                        {"request_permission", service_answers([](bool granted) { return Json(permission(granted)); })},
                        {"permission_state", service_answers([](bool granted) { return Json(permission(granted)); })},
                        {"check_permissions", service_answers([](bool granted) {
                           return Json{{"display", permission(granted)}};
                         })},
                        {"cancel", close_notifications},
                        {"remove_active", close_notifications},
                        {"get_active", get_active},
                        {"register_action_types", register_action_types},
                        {"register_listener", register_listener},
                        {"get_pending", mobile_only},
                        {"list_channels", mobile_only},
                    }) {}

  Status setup(const AppHandle& app) override {
    const std::string& product = app.context().package.product_name;
    // The service is given the product name as the application name, or the identifier when the
    // product name is empty. Calling setup again replaces the Center, and with it the remembered
    // notifications and the connection.
    center_slot() = std::make_shared<Center>(app.downgrade(), product.empty() ? app.context().identifier : product);
    return {};
  }

  ~NotificationPlugin() override {
    // Resetting the slot drops the Center; replies still in flight find their weak reference empty
    // and answer nobody.
    if (center_slot()) center_slot().reset();
  }
};

}  // namespace

std::unique_ptr<Plugin> notification_plugin() {
  return std::make_unique<NotificationPlugin>();
}

namespace notification {

// No icon, id or action type is passed, so the shell's notifications have no buttons and carry the
// service's id.
void show(const AppHandle& app, const std::string& title, const std::string& body, std::function<void(Status)> done) {
  if (!app) return done(Error{"the application is gone"});
  // The lambda holds copies of the handle, texts and callback, so it stays valid after show
  // returns when it is posted to the loop thread.
  auto run = [app, title, body, done]() {
    auto& center = center_slot();
    if (!center) return done(Error{"the notification plugin is not set up"});
    center->show(app, Content{title, body, std::nullopt, {}, {}}, [done](Result<int32_t> shown) {
      if (!shown) return done(shown.error());
      done({});
    });
  };
  // On the loop thread the work runs inline; from any other thread it is posted, and a failed post
  // reports the application as gone.
  if (app.is_loop_thread()) return run();
  if (!app.run_on_main_thread(run)) done(Error{"the application is gone"});
}

}  // namespace notification
}  // namespace harvelo::fw
