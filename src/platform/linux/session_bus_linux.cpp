// The session bus through GLib. The keyring's library (libsecret, under the
// secret store) uses GLib's shared connection, which ends the process when its
// bus goes away unless told otherwise: it is told so before the library
// first makes it. Our own questions, and the tray watcher's signal, go over a
// connection of ours that is made anew once a bus is back.
//
// The library keeps one proxy of the keyring, with its session, for the life
// of the process. After the keyring was started anew that proxy only fails
// ("The session wrapping the secret does not exist"): it is dropped then, and
// the library makes a new one on its next job. After the bus went away the
// same is done, but the library (0.20) keeps a reference to its proxy on
// every call after the first, so the old proxy and the closed shared
// connection it holds live on, and GLib hands that connection out again: the
// store then says it stays unavailable.
//
// Signals reach us through the default main context, which the toolkit's
// event loop runs on the UI thread (as it does for the library's jobs).
#include "platform/session_bus.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace platform {

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kNoBus = "there is no session bus to reach the keyring on";
constexpr const char* kStoreGone =
    "the keyring's library still holds the session bus that went away, so the secret store stays "
    "unavailable until Quillmint is started again";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The keyring owner whose session the library holds. One per process, as the
// library's proxy is.
std::string& keyring_owner() {
  static std::string owner;
  return owner;
}

// Drops the library's proxy of the keyring; its next job makes a new one.
void forget_keyring() {
  secret_service_disconnect();
  keyring_owner().clear();
}

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds total) : end_(std::chrono::steady_clock::now() + total) {}
  int left_ms() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now())
            .count();
    return left > 1 ? static_cast<int>(left) : 1;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

class GioSessionBus : public SessionBus {
 public:
  ~GioSessionBus() override {
    release_own();
    release_shared();
  }

  bool connect() override {
    hold_shared();
    if (connected()) return true;
    if (own_) lose();  // closed, and the signal saying so is still on its way
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    Error address_error(raw);
    if (!address) return false;
    raw = nullptr;
    own_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    Error error(raw);
    g_free(address);
    if (!own_) return false;
    g_dbus_connection_set_exit_on_close(own_, FALSE);
    own_closed_ = g_signal_connect(own_, "closed", G_CALLBACK(&GioSessionBus::on_own_closed), this);
    watcher_subscription_ = g_dbus_connection_signal_subscribe(
        own_, kBus, kBus, "NameOwnerChanged", kBusPath, kWatcher, G_DBUS_SIGNAL_FLAGS_NONE,
        &GioSessionBus::on_owner_changed, this, nullptr);
    if (was_lost_) {
      was_lost_ = false;
      run(back_);
    }
    return true;
  }

  bool connected() override { return own_ && !g_dbus_connection_is_closed(own_); }

  void on_lost(std::function<void()> lost) override { lost_.push_back(std::move(lost)); }
  void on_back(std::function<void()> back) override { back_.push_back(std::move(back)); }

  std::string prepare_secret_store() override {
    if (!connect()) return kNoBus;
    if (!hold_shared()) return shared_pinned_ ? kStoreGone : kNoBus;
    const std::string owner = owner_of(kSecrets, std::chrono::seconds(1));
    if (!owner.empty()) {
      std::string& known = keyring_owner();
      if (!known.empty() && known != owner) forget_keyring();
      known = owner;
    }
    return {};
  }

  bool secret_store_recovers() override { return hold_shared() || !shared_pinned_; }

  std::string why_not_found(const std::map<std::string, std::string>& attributes,
                            std::chrono::milliseconds timeout) override {
    if (!connect()) return kNoBus;
    const Deadline deadline(timeout);
    GVariantBuilder wanted;
    g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : attributes)
      g_variant_builder_add(&wanted, "{ss}", key.c_str(), value.c_str());
    std::string failure;
    Variant found = call(kSecrets, kSecretsPath, "org.freedesktop.Secret.Service", "SearchItems",
                         g_variant_new("(a{ss})", &wanted), "(aoao)", deadline, &failure);
    if (!found) return "the keyring did not say whether it holds the key: " + failure;
    Variant unlocked(g_variant_get_child_value(found.get(), 0));
    Variant locked(g_variant_get_child_value(found.get(), 1));
    if (g_variant_n_children(locked.get()) > 0) return "the keyring is locked";
    if (g_variant_n_children(unlocked.get()) > 0) return "the keyring holds the key but did not hand it out";
    // Not every keyring lists what a locked collection holds: a locked
    // default collection leaves the key unknown.
    Variant alias = call(kSecrets, kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), "(o)", deadline, &failure);
    if (!alias) return "the keyring did not say whether it holds the key: " + failure;
    const gchar* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    if (!path || std::string(path) == "/") return {};
    Variant state =
        property(kSecrets, path, "org.freedesktop.Secret.Collection", "Locked", deadline, &failure);
    if (!state) return "the keyring did not say whether it holds the key: " + failure;
    if (g_variant_is_of_type(state.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(state.get()))
      return "the keyring is locked";
    return {};
  }

  void on_tray_watcher(std::function<void()> changed) override {
    watcher_changed_.push_back(std::move(changed));
  }

  bool tray_host_present(std::chrono::milliseconds timeout) override {
    if (!connected()) return false;
    const Deadline deadline(timeout);
    return host_registered(deadline);
  }

  bool tray_host_shows_ours(std::chrono::milliseconds timeout) override {
    if (!connected()) return false;
    const Deadline deadline(timeout);
    if (!host_registered(deadline)) return false;
    std::string failure;
    Variant items =
        property(kWatcher, kWatcherPath, kWatcher, "RegisteredStatusNotifierItems", deadline, &failure);
    if (!items || !g_variant_is_of_type(items.get(), G_VARIANT_TYPE("as"))) return false;
    const guint32 self = static_cast<guint32>(::getpid());
    GVariantIter it;
    g_variant_iter_init(&it, items.get());
    const gchar* item = nullptr;
    while (g_variant_iter_next(&it, "&s", &item)) {
      // "service" or "service/path"; a bare path names no owner.
      std::string service(item);
      service = service.substr(0, service.find('/'));
      if (service.empty()) continue;
      Variant pid = call(kBus, kBusPath, kBus, "GetConnectionUnixProcessID",
                         g_variant_new("(s)", service.c_str()), "(u)", deadline, &failure);
      guint32 owner = 0;
      if (pid) g_variant_get(pid.get(), "(u)", &owner);
      if (owner == self) return true;
    }
    return false;
  }

 private:
  // `params` is floating and always consumed. Null on any failure, with the
  // reason in `failure`.
  Variant call(const char* peer, const char* path, const char* iface, const char* method, GVariant* params,
               const char* reply_type, const Deadline& deadline, std::string* failure) {
    if (!connected()) {
      g_variant_unref(g_variant_ref_sink(params));
      *failure = "the session bus is gone";
      return nullptr;
    }
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(own_, peer, path, iface, method, params, G_VARIANT_TYPE(reply_type),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, deadline.left_ms(), nullptr, &raw);
    Error error(raw);
    if (!reply) *failure = error ? error->message : "no answer";
    return Variant(reply);
  }

  // A property's value, unwrapped from its variant.
  Variant property(const char* peer, const char* path, const char* iface, const char* name,
                   const Deadline& deadline, std::string* failure) {
    Variant reply = call(peer, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, name), "(v)", deadline, failure);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

  bool host_registered(const Deadline& deadline) {
    std::string failure;
    Variant value =
        property(kWatcher, kWatcherPath, kWatcher, "IsStatusNotifierHostRegistered", deadline, &failure);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
  }

  std::string owner_of(const char* name, std::chrono::milliseconds timeout) {
    std::string failure;
    Variant reply = call(kBus, kBusPath, kBus, "GetNameOwner", g_variant_new("(s)", name), "(s)",
                         Deadline(timeout), &failure);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner ? owner : "";
  }

  // The connection that GLib shares with the keyring's library, held so
  // that it is told not to end the process (before the library makes it).
  // False when it is closed and can't be made anew: someone still holds the
  // closed one, and GLib hands that out until the last holder lets go.
  bool hold_shared() {
    if (shared_ && !g_dbus_connection_is_closed(shared_)) return true;
    release_shared();
    GError* raw = nullptr;
    GDBusConnection* made = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    Error error(raw);
    if (!made) return false;
    if (g_dbus_connection_is_closed(made)) {
      g_object_unref(made);
      shared_pinned_ = true;
      return false;
    }
    shared_pinned_ = false;
    g_dbus_connection_set_exit_on_close(made, FALSE);
    shared_ = made;
    shared_closed_ = g_signal_connect(shared_, "closed", G_CALLBACK(&GioSessionBus::on_shared_closed), this);
    return true;
  }

  void release_shared() {
    if (!shared_) return;
    g_signal_handler_disconnect(shared_, shared_closed_);
    shared_closed_ = 0;
    g_object_unref(shared_);
    shared_ = nullptr;
    // The library's proxy holds the closed connection: let it go, so that
    // GLib can make a new one (unless the library still holds it elsewhere).
    forget_keyring();
  }

  void release_own() {
    if (!own_) return;
    g_signal_handler_disconnect(own_, own_closed_);
    g_dbus_connection_signal_unsubscribe(own_, watcher_subscription_);
    own_closed_ = 0;
    watcher_subscription_ = 0;
    g_object_unref(own_);
    own_ = nullptr;
  }

  // The bus went away: let go of the connections, and say so.
  void lose() {
    if (!own_) return;
    release_own();
    release_shared();
    // With no bus there, GLib hands out the old closed connection only if
    // someone still holds it.
    hold_shared();
    was_lost_ = true;
    run(lost_);
  }

  static void run(const std::vector<std::function<void()>>& callbacks) {
    for (const auto& callback : callbacks)
      if (callback) callback();
  }

  static void on_own_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    static_cast<GioSessionBus*>(self)->lose();
  }

  static void on_shared_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    static_cast<GioSessionBus*>(self)->release_shared();
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer self) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (new_owner && *new_owner) run(static_cast<GioSessionBus*>(self)->watcher_changed_);
  }

  // Our own questions and the watcher's signal go over a connection of
  // ours, which can be made anew whatever the library holds.
  GDBusConnection* own_ = nullptr;
  gulong own_closed_ = 0;
  guint watcher_subscription_ = 0;
  GDBusConnection* shared_ = nullptr;
  gulong shared_closed_ = 0;
  bool shared_pinned_ = false;
  bool was_lost_ = false;
  std::vector<std::function<void()>> lost_, back_, watcher_changed_;
};

}  // namespace

std::shared_ptr<SessionBus> make_session_bus() { return std::make_shared<GioSessionBus>(); }

}  // namespace platform
