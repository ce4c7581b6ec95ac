#include "framework/plugins/notification/notification_plugin.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libnotify/notify.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace harvelo::fw {
namespace {

constexpr size_t kMaxText = 64 * 1024;         // title, body and ids from a page
constexpr size_t kMaxActive = 256;             // notifications remembered for get_active/cancel
constexpr size_t kMaxActionTypes = 64;         // registered action types
constexpr size_t kMaxActionsPerType = 16;      // actions of one type
constexpr size_t kMaxIconBytes = 1024 * 1024;  // an icon file of the application
constexpr const char* kActionEventPrefix = "notification://";

struct Action {
  std::string id;
  std::string title;
};

struct Content {
  std::string title;
  std::string body;
  std::optional<int32_t> id;  // chosen by the page; otherwise the service's id
  std::string icon;           // a file of the application
  std::string action_type;
};

struct Active {
  int32_t id = 0;
  std::string title;
  std::string body;
  NotifyNotification* notification = nullptr;  // one reference, held until closed or dropped
};

// The plugin's state; lives on the event-loop thread only.
class Center {
 public:
  explicit Center(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  ~Center() {
    for (auto& a : active_) release(a);
  }

  Result<int32_t> show(const AppHandle& app, const Content& content);
  Status close(int32_t id);
  Json list_active() const {
    Json out = Json::array();
    for (const auto& a : active_) out.push_back({{"id", a.id}, {"title", a.title}, {"body", a.body}});
    return out;
  }
  void set_action_types(std::map<std::string, std::vector<Action>> types) { action_types_ = std::move(types); }
  void on_closed(NotifyNotification* n) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->notification == n) {
        release(*it);
        active_.erase(it);
        return;
      }
    }
  }
  void on_action(int32_t id, const std::string& type, const std::string& action) {
    auto core = core_.lock();
    if (!core) return;
    Json payload{{"id", id}, {"actionTypeId", type}, {"actionId", action}};
    for (const auto& a : active_) {
      if (a.id == id) payload["title"] = a.title, payload["body"] = a.body;
    }
    (void)AppHandle(core).emit(std::string(kActionEventPrefix) + "actionPerformed", payload);
  }

 private:
  void release(Active& a) {
    if (a.notification == nullptr) return;
    g_signal_handlers_disconnect_by_data(a.notification, this);
    g_object_unref(a.notification);
    a.notification = nullptr;
  }

  std::weak_ptr<AppCore> core_;
  std::deque<Active> active_;
  std::map<std::string, std::vector<Action>> action_types_;
};

std::shared_ptr<Center>& center_slot() {
  static std::shared_ptr<Center> center;  // event-loop thread only
  return center;
}

struct ActionContext {
  int32_t id;
  std::string type;
};

void on_action_invoked(NotifyNotification*, char* action, gpointer data) {
  auto* ctx = static_cast<ActionContext*>(data);
  if (auto& center = center_slot(); center && action) center->on_action(ctx->id, ctx->type, action);
}

void on_notification_closed(NotifyNotification* n, gpointer data) {
  static_cast<Center*>(data)->on_closed(n);
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

bool server_has_capability(const char* wanted) {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c; c = c->next) found = found || g_strcmp0(static_cast<const char*>(c->data), wanted) == 0;
  g_list_free_full(caps, g_free);
  return found;
}

// The image of an application file as the "image-data" hint (width, height, row stride, alpha,
// bits per sample, channels, pixels).
Result<GVariant*> icon_hint(const AppHandle& app, const std::string& name) {
  const auto& assets = app.context().assets;
  std::string path = name.starts_with('/') ? name : "/" + name;
  std::optional<Asset> asset = assets ? assets(path) : std::nullopt;
  if (!asset || asset->mime_type.find("html") != std::string::npos)
    return Error{fmt::format("icon not found among the application's files: {}", name)};
  if (asset->bytes.size() > kMaxIconBytes) return Error{fmt::format("icon {} is too large", name)};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, asset->bytes.data(), asset->bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!ok || pixbuf == nullptr) {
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
  g_object_unref(loader);
  return hint;
}

Result<int32_t> Center::show(const AppHandle& app, const Content& content) {
  if (!notify_is_initted()) return Error{"the notification plugin is not set up"};
  GVariant* image = nullptr;
  if (!content.icon.empty()) {
    auto hint = icon_hint(app, content.icon);
    if (!hint) return hint.error();
    image = hint.value();
  }
  // Servers that read the body as markup would otherwise take a page's text for tags and links.
  gchar* body = content.body.empty()                   ? nullptr
                : server_has_capability("body-markup") ? g_markup_escape_text(content.body.c_str(), -1)
                                                       : g_strdup(content.body.c_str());
  NotifyNotification* n = notify_notification_new(content.title.c_str(), body, nullptr);
  g_free(body);
  if (image) notify_notification_set_hint(n, "image-data", image);
  auto type = action_types_.find(content.action_type);
  bool with_actions = !content.action_type.empty() && type != action_types_.end();
  if (with_actions) {
    for (const auto& action : type->second) {
      notify_notification_add_action(n, action.id.c_str(), action.title.c_str(), on_action_invoked,
                                     new ActionContext{content.id.value_or(0), content.action_type},
                                     [](gpointer p) { delete static_cast<ActionContext*>(p); });
    }
  }
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    g_object_unref(n);
    return Error{take_error(error)};
  }
  gint server_id = 0;
  g_object_get(n, "id", &server_id, nullptr);
  int32_t id = content.id.value_or(server_id);
  if (with_actions && !content.id) {
    // The actions were added before the service chose the id; give them the real one.
    notify_notification_clear_actions(n);
    for (const auto& action : type->second) {
      notify_notification_add_action(n, action.id.c_str(), action.title.c_str(), on_action_invoked,
                                     new ActionContext{id, content.action_type},
                                     [](gpointer p) { delete static_cast<ActionContext*>(p); });
    }
  }
  g_signal_connect(n, "closed", G_CALLBACK(on_notification_closed), this);
  if (active_.size() >= kMaxActive) {
    release(active_.front());
    active_.pop_front();
  }
  active_.push_back(Active{id, content.title, content.body, n});
  return id;
}

Status Center::close(int32_t id) {
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->id != id) continue;
    GError* error = nullptr;
    bool closed = notify_notification_close(it->notification, &error);
    release(*it);
    active_.erase(it);
    if (!closed) return Error{take_error(error)};
    return {};
  }
  return {};
}

// ---- arguments -------------------------------------------------------------------------------

Error arg_error(std::string_view key, std::string_view command, std::string_view inner) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner)};
}

const Json* find_key(const Json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() || it->is_null() ? nullptr : &*it;
}

Result<std::string> text_field(const Json* object, const char* field, std::string_view key, std::string_view command,
                               bool required) {
  const Json* v = find_key(object, field);
  if (v == nullptr) {
    if (required) return arg_error(key, command, fmt::format("command {} missing required key {}", command, field));
    return std::string();
  }
  if (!v->is_string()) return arg_error(key, command, fmt::format("`{}` must be a string", field));
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > kMaxText) return arg_error(key, command, fmt::format("`{}` is longer than {} bytes", field, kMaxText));
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) || s.find('\0') != std::string::npos)
    return arg_error(key, command, fmt::format("`{}` is not valid text", field));
  return s;
}

Result<std::optional<int32_t>> id_field(const Json* v, std::string_view key, std::string_view command) {
  if (v == nullptr) return std::optional<int32_t>();
  if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)
    return arg_error(key, command, "a notification id must be a 32-bit integer");
  return std::optional<int32_t>(static_cast<int32_t>(v->get<int64_t>()));
}

Result<Content> read_content(const InvokeRequest& request, const std::string& command) {
  const Json* options = find_key(request.json(), "options");
  if (options == nullptr)
    return arg_error("options", command, fmt::format("command {} missing required key options", command));
  if (!options->is_object()) return arg_error("options", command, "expected an object");
  Content c;
  auto title = text_field(options, "title", "options", command, true);
  if (!title) return title.error();
  c.title = std::move(title.value());
  auto body = text_field(options, "body", "options", command, false);
  if (!body) return body.error();
  c.body = std::move(body.value());
  auto icon = text_field(options, "icon", "options", command, false);
  if (!icon) return icon.error();
  c.icon = std::move(icon.value());
  auto type = text_field(options, "actionTypeId", "options", command, false);
  if (!type) return type.error();
  c.action_type = std::move(type.value());
  auto id = id_field(find_key(options, "id"), "options", command);
  if (!id) return id.error();
  c.id = id.value();
  return c;
}

Result<std::vector<int32_t>> read_ids(const InvokeRequest& request, const std::string& command) {
  const Json* list = find_key(request.json(), "notifications");
  if (list == nullptr)
    return arg_error("notifications", command, fmt::format("command {} missing required key notifications", command));
  if (!list->is_array()) return arg_error("notifications", command, "expected an array");
  if (list->size() > kMaxActive) return arg_error("notifications", command, "too many notifications");
  std::vector<int32_t> ids;
  for (const auto& item : *list) {
    const Json* v = item.is_object() ? find_key(&item, "id") : &item;
    auto id = id_field(v, "notifications", command);
    if (!id) return id.error();
    if (!id.value()) return arg_error("notifications", command, "a notification id must be a 32-bit integer");
    ids.push_back(*id.value());
  }
  return ids;
}

Result<std::map<std::string, std::vector<Action>>> read_action_types(const InvokeRequest& request) {
  const std::string command = "register_action_types";
  const Json* types = find_key(request.json(), "types");
  if (types == nullptr) return arg_error("types", command, "command register_action_types missing required key types");
  if (!types->is_array() || types->size() > kMaxActionTypes)
    return arg_error("types", command, fmt::format("expected an array of at most {} action types", kMaxActionTypes));
  std::map<std::string, std::vector<Action>> out;
  for (const auto& type : *types) {
    auto id = text_field(&type, "id", "types", command, true);
    if (!id) return id.error();
    const Json* actions = find_key(&type, "actions");
    if (actions == nullptr || !actions->is_array() || actions->size() > kMaxActionsPerType)
      return arg_error("types", command,
                       fmt::format("`actions` must be an array of at most {} actions", kMaxActionsPerType));
    std::vector<Action> list;
    for (const auto& action : *actions) {
      auto aid = text_field(&action, "id", "types", command, true);
      if (!aid) return aid.error();
      auto title = text_field(&action, "title", "types", command, true);
      if (!title) return title.error();
      list.push_back({aid.value(), title.value()});
    }
    out[id.value()] = std::move(list);
  }
  return out;
}

const char* permission(bool granted) {
  return granted ? "granted" : "denied";
}

bool service_answers() {
  return notify_get_server_info(nullptr, nullptr, nullptr, nullptr);
}

// ---- the plugin ------------------------------------------------------------------------------

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }

  Status setup(const AppHandle& app) override {
    const std::string& product = app.context().package.product_name;
    if (!notify_is_initted() && !notify_init(product.empty() ? app.context().identifier.c_str() : product.c_str()))
      return Error{"the notification library could not be initialised"};
    center_slot() = std::make_shared<Center>(app.downgrade());
    return {};
  }

  ~NotificationPlugin() override {
    if (center_slot()) center_slot().reset();
  }

  bool handle(const AppHandle& app, const std::string& command, const InvokeRequest& request,
              const Responder& responder) override {
    auto& center = center_slot();
    if (!center) return responder.reject("the notification plugin is not set up"), true;
    if (command == "notify" || command == "show") {
      auto content = read_content(request, command);
      if (!content) return responder.reject(content.error().text), true;
      auto id = center->show(app, content.value());
      return id ? responder.resolve(id.value()) : responder.reject(id.error().text), true;
    }
    if (command == "is_permission_granted") return responder.resolve(service_answers()), true;
    if (command == "request_permission" || command == "permission_state")
      return responder.resolve(permission(service_answers())), true;
    if (command == "check_permissions")
      return responder.resolve(Json{{"display", permission(service_answers())}}), true;
    if (command == "cancel" || command == "remove_active") {
      auto ids = read_ids(request, command);
      if (!ids) return responder.reject(ids.error().text), true;
      for (int32_t id : ids.value()) {
        if (auto closed = center->close(id); !closed) return responder.reject(closed.error().text), true;
      }
      return responder.resolve(nullptr), true;
    }
    if (command == "get_active") return responder.resolve(center->list_active()), true;
    if (command == "register_action_types") {
      auto types = read_action_types(request);
      if (!types) return responder.reject(types.error().text), true;
      center->set_action_types(std::move(types.value()));
      return responder.resolve(nullptr), true;
    }
    if (command == "register_listener") {
      auto event = text_field(request.json(), "event", "event", command, true);
      if (!event) return responder.reject(event.error().text), true;
      const Json* handler = find_key(request.json(), "handler");
      if (event.value() != "actionPerformed")
        return responder.reject("invalid args `event` for command `register_listener`: expected \"actionPerformed\""),
               true;
      if (handler == nullptr || !handler->is_number_integer() || handler->get<int64_t>() < 0)
        return responder.reject("invalid args `handler` for command `register_listener`: expected a callback id"), true;
      auto id = app.core()->backend().listen(request.window_label, kActionEventPrefix + event.value(),
                                             handler->get<uint64_t>());
      return id ? responder.resolve(id.value()) : responder.reject(id.error().text), true;
    }
    // Scheduled and pending notifications and channels exist only on mobile systems.
    if (command == "get_pending" || command == "list_channels") return responder.resolve(Json::array()), true;
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> notification_plugin() {
  return std::make_unique<NotificationPlugin>();
}

namespace notification {

Status show(const AppHandle& app, const std::string& title, const std::string& body) {
  AppCore* core = app.core();
  if (core == nullptr) return Error{"the application is gone"};
  return core->on_loop<Status>([app, title, body]() -> Status {
    auto& center = center_slot();
    if (!center) return Error{"the notification plugin is not set up"};
    auto shown = center->show(app, Content{title, body, std::nullopt, {}, {}});
    if (!shown) return shown.error();
    return {};
  });
}

}  // namespace notification
}  // namespace harvelo::fw
