// Desktop notifications through the freedesktop Notifications service on the
// session bus, over a connection of our own (made anew after the bus went
// away), with every call made without waiting: the answers come back on the
// default main context, which the toolkit's event loop runs on the UI thread.
//
// "In place of the last one" is the service's replaces_id: the id that the
// service gave the message shown last. While a message is on its way there is
// no id yet, so a newer one waits for that answer (only the newest waits);
// otherwise two failures close together would still stack.
#include "platform/desktop_notifications.h"

#include <gio/gio.h>

#include <optional>
#include <utility>

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A service that takes this long to answer is taken to have shown nothing;
// what waited behind it is sent then.
constexpr int kAnswerMs = 10000;

// Services that read the body as markup would drop a reason's "<…>" as a tag.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Message {
  std::string summary;
  std::string body;
};

// Shared with the answers still on their way, which may come after the
// notifications object is gone.
class State : public std::enable_shared_from_this<State> {
 public:
  State(std::string app_name, std::string icon_uri)
      : app_name_(std::move(app_name)), icon_uri_(std::move(icon_uri)) {}
  ~State() {
    if (connection_) g_object_unref(connection_);
  }

  void show(Message message) {
    if (busy_) {
      waiting_ = std::move(message);
      return;
    }
    send(std::move(message));
  }

 private:
  using Answer = void (*)(GObject*, GAsyncResult*, gpointer);

  void send(Message message) {
    if (!connect()) return;
    busy_ = true;
    if (!markup_known_) {
      // Asked once per bus: whether the body is read as markup.
      pending_ = std::move(message);
      call("GetCapabilities", nullptr, "(as)", &State::on_capabilities);
      return;
    }
    notify(message);
  }

  void notify(const Message& message) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quillmint"));
    const std::string body = markup_ ? escaped(message.body) : message.body;
    call("Notify",
         g_variant_new("(susssasa{sv}i)", app_name_.c_str(), last_id_, icon_uri_.c_str(),
                       message.summary.c_str(), body.c_str(), &actions, &hints, -1),
         "(u)", &State::on_notified);
  }

  // `params` is floating and always consumed.
  void call(const char* method, GVariant* params, const char* reply, Answer answer) {
    auto* self = new std::weak_ptr<State>(weak_from_this());
    g_dbus_connection_call(connection_, kService, kPath, kInterface, method, params, G_VARIANT_TYPE(reply),
                           G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, answer, self);
  }

  bool connect() {
    if (connection_ && !g_dbus_connection_is_closed(connection_)) return true;
    if (connection_) {
      // A new bus, and so a new service: nothing shown there to replace.
      g_object_unref(connection_);
      connection_ = nullptr;
      last_id_ = 0;
      markup_known_ = false;
    }
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      g_clear_error(&error);
      return false;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    if (!connection_) return false;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return true;
  }

  // The answer to one call is in: send what waited behind it.
  void next() {
    busy_ = false;
    if (std::optional<Message> message = std::exchange(waiting_, std::nullopt)) send(std::move(*message));
  }

  static std::shared_ptr<State> owner(gpointer data) {
    auto* self = static_cast<std::weak_ptr<State>*>(data);
    std::shared_ptr<State> state = self->lock();
    delete self;
    return state;
  }

  static GVariant* finish(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);
    return reply;
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = finish(source, result);
    std::shared_ptr<State> state = owner(data);
    if (!state) {
      if (reply) g_variant_unref(reply);
      return;
    }
    Message message = std::exchange(state->pending_, {});
    if (!reply) {
      // No service (or one that won't say): nothing to show it on.
      state->next();
      return;
    }
    state->markup_known_ = true;
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    const gchar* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap))
      if (g_strcmp0(cap, "body-markup") == 0) state->markup_ = true;
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    state->notify(message);
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = finish(source, result);
    std::shared_ptr<State> state = owner(data);
    if (state && reply) g_variant_get(reply, "(u)", &state->last_id_);
    if (reply) g_variant_unref(reply);
    if (state) state->next();
  }

  const std::string app_name_;
  const std::string icon_uri_;
  GDBusConnection* connection_ = nullptr;
  guint32 last_id_ = 0;
  bool markup_known_ = false;
  bool markup_ = false;
  bool busy_ = false;
  Message pending_;                 // sent once the capabilities are known
  std::optional<Message> waiting_;  // the newest, behind a call on its way
};

class BusNotifications : public DesktopNotifications {
 public:
  BusNotifications(const std::string& app_name, const std::filesystem::path& icon)
      : state_(std::make_shared<State>(app_name, icon_uri(icon))) {}

  void show(const std::string& summary, const std::string& body) override { state_->show({summary, body}); }

 private:
  static std::string icon_uri(const std::filesystem::path& icon) {
    std::error_code ec;
    if (icon.empty() || !std::filesystem::exists(icon, ec)) return {};
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(icon, ec).c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<DesktopNotifications> make_desktop_notifications(const std::string& app_name,
                                                                 const std::filesystem::path& icon) {
  return std::make_unique<BusNotifications>(app_name, icon);
}

}  // namespace platform
