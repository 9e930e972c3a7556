// The functions of GLib's D-Bus library (GIO), its object system and the
// keyring's library that the session bus and the notifications call, taken
// from the libraries the first time one is called rather than linked at
// start: with what they bring (libmount, libblkid, libselinux, libffi...)
// they would load and set up before the window shows, and the bus is first
// used once it is on screen. GLib itself is linked as before: the toolkit
// loads it anyway.
//
// Only the functions called here are in this file; a new one fails the link
// until it is added. The libraries are opened with their symbols kept to
// themselves. Without them a bus can't be reached (no address, no
// connection), and the reason goes to the error stream once.
#include <dlfcn.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdio>

namespace {

// The keyring's library needs GIO and GObject, so all three come with it.
constexpr const char* kLibrary = "libsecret-1.so.0";
constexpr const char* kNotLoaded = "the session bus library (libsecret-1.so.0 with GIO) could not be loaded";

struct Gio {
  decltype(&::g_bus_get_sync) bus_get_sync;
  decltype(&::g_dbus_address_get_for_bus_sync) address_get_for_bus_sync;
  decltype(&::g_dbus_connection_new_for_address_sync) connection_new_for_address_sync;
  decltype(&::g_dbus_connection_is_closed) connection_is_closed;
  decltype(&::g_dbus_connection_set_exit_on_close) connection_set_exit_on_close;
  decltype(&::g_dbus_connection_call) connection_call;
  decltype(&::g_dbus_connection_call_finish) connection_call_finish;
  decltype(&::g_dbus_connection_call_sync) connection_call_sync;
  decltype(&::g_dbus_connection_signal_subscribe) connection_signal_subscribe;
  decltype(&::g_dbus_connection_signal_unsubscribe) connection_signal_unsubscribe;
  decltype(&::g_dbus_connection_get_type) connection_get_type;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_signal_connect_data) signal_connect_data;
  decltype(&::g_signal_handler_disconnect) signal_handler_disconnect;
  decltype(&::g_type_check_instance_cast) type_check_instance_cast;
  decltype(&::secret_service_disconnect) service_disconnect;
};

template <typename F>
bool take(void* library, const char* name, F*& slot) {
  slot = reinterpret_cast<F*>(dlsym(library, name));
  return slot != nullptr;
}

Gio open_gio() {
  Gio g{};
  void* const library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  const bool whole =
      library && take(library, "g_bus_get_sync", g.bus_get_sync) &&
      take(library, "g_dbus_address_get_for_bus_sync", g.address_get_for_bus_sync) &&
      take(library, "g_dbus_connection_new_for_address_sync", g.connection_new_for_address_sync) &&
      take(library, "g_dbus_connection_is_closed", g.connection_is_closed) &&
      take(library, "g_dbus_connection_set_exit_on_close", g.connection_set_exit_on_close) &&
      take(library, "g_dbus_connection_call", g.connection_call) &&
      take(library, "g_dbus_connection_call_finish", g.connection_call_finish) &&
      take(library, "g_dbus_connection_call_sync", g.connection_call_sync) &&
      take(library, "g_dbus_connection_signal_subscribe", g.connection_signal_subscribe) &&
      take(library, "g_dbus_connection_signal_unsubscribe", g.connection_signal_unsubscribe) &&
      take(library, "g_dbus_connection_get_type", g.connection_get_type) &&
      take(library, "g_object_unref", g.object_unref) &&
      take(library, "g_signal_connect_data", g.signal_connect_data) &&
      take(library, "g_signal_handler_disconnect", g.signal_handler_disconnect) &&
      take(library, "g_type_check_instance_cast", g.type_check_instance_cast) &&
      take(library, "secret_service_disconnect", g.service_disconnect);
  if (!whole) {
    std::fprintf(stderr, "Quillmint: %s: %s\n", kNotLoaded, dlerror());
    if (library) dlclose(library);
    return Gio{};
  }
  return g;
}

// Null members when the libraries could not be loaded; loaded once, by the
// first caller.
const Gio& gio() {
  static const Gio loaded = open_gio();
  return loaded;
}

bool loaded() { return gio().service_disconnect != nullptr; }

}  // namespace

extern "C" {

// Where nothing could be loaded, nothing was made: the functions that make
// something fail, the others have nothing to act on.

GDBusConnection* g_bus_get_sync(GBusType type, GCancellable* cancellable, GError** error) {
  return loaded() ? gio().bus_get_sync(type, cancellable, error) : nullptr;
}

gchar* g_dbus_address_get_for_bus_sync(GBusType type, GCancellable* cancellable, GError** error) {
  return loaded() ? gio().address_get_for_bus_sync(type, cancellable, error) : nullptr;
}

GDBusConnection* g_dbus_connection_new_for_address_sync(const gchar* address, GDBusConnectionFlags flags,
                                                        GDBusAuthObserver* observer,
                                                        GCancellable* cancellable, GError** error) {
  return loaded() ? gio().connection_new_for_address_sync(address, flags, observer, cancellable, error)
                  : nullptr;
}

gboolean g_dbus_connection_is_closed(GDBusConnection* connection) {
  return loaded() ? gio().connection_is_closed(connection) : TRUE;
}

void g_dbus_connection_set_exit_on_close(GDBusConnection* connection, gboolean exit_on_close) {
  if (loaded()) gio().connection_set_exit_on_close(connection, exit_on_close);
}

void g_dbus_connection_call(GDBusConnection* connection, const gchar* bus_name, const gchar* object_path,
                            const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                            const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
                            GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  if (loaded())
    gio().connection_call(connection, bus_name, object_path, interface_name, method_name, parameters,
                          reply_type, flags, timeout_msec, cancellable, callback, user_data);
}

GVariant* g_dbus_connection_call_finish(GDBusConnection* connection, GAsyncResult* res, GError** error) {
  return loaded() ? gio().connection_call_finish(connection, res, error) : nullptr;
}

GVariant* g_dbus_connection_call_sync(GDBusConnection* connection, const gchar* bus_name,
                                      const gchar* object_path, const gchar* interface_name,
                                      const gchar* method_name, GVariant* parameters,
                                      const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
                                      GCancellable* cancellable, GError** error) {
  return loaded()
             ? gio().connection_call_sync(connection, bus_name, object_path, interface_name, method_name,
                                          parameters, reply_type, flags, timeout_msec, cancellable, error)
             : nullptr;
}

guint g_dbus_connection_signal_subscribe(GDBusConnection* connection, const gchar* sender,
                                         const gchar* interface_name, const gchar* member,
                                         const gchar* object_path, const gchar* arg0, GDBusSignalFlags flags,
                                         GDBusSignalCallback callback, gpointer user_data,
                                         GDestroyNotify user_data_free_func) {
  return loaded() ? gio().connection_signal_subscribe(connection, sender, interface_name, member, object_path,
                                                      arg0, flags, callback, user_data, user_data_free_func)
                  : 0;
}

void g_dbus_connection_signal_unsubscribe(GDBusConnection* connection, guint subscription_id) {
  if (loaded()) gio().connection_signal_unsubscribe(connection, subscription_id);
}

GType g_dbus_connection_get_type() { return loaded() ? gio().connection_get_type() : G_TYPE_INVALID; }

void g_object_unref(gpointer object) {
  if (loaded()) gio().object_unref(object);
}

gulong g_signal_connect_data(gpointer instance, const gchar* detailed_signal, GCallback c_handler,
                             gpointer data, GClosureNotify destroy_data, GConnectFlags connect_flags) {
  return loaded() ? gio().signal_connect_data(instance, detailed_signal, c_handler, data, destroy_data,
                                              connect_flags)
                  : 0;
}

void g_signal_handler_disconnect(gpointer instance, gulong handler_id) {
  if (loaded()) gio().signal_handler_disconnect(instance, handler_id);
}

GTypeInstance* g_type_check_instance_cast(GTypeInstance* instance, GType iface_type) {
  return loaded() ? gio().type_check_instance_cast(instance, iface_type) : instance;
}

void secret_service_disconnect() {
  if (loaded()) gio().service_disconnect();
}

}  // extern "C"
