"""The StatusNotifierItem watcher a desktop's panel runs, as small as a tray
icon needs it: it takes the icons' registrations, says a host is there, lists
the icons whose programs are still on the bus, and announces every change.

It answers introspection with its whole interface (GDBus does that for every
object it exports), which is how the toolkit finds its properties. Run by
scripts/with-wayland-desktop --tray on the desktop's session bus until it is
stopped."""

import signal

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
<signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

PATH = "/StatusNotifierWatcher"
INTERFACE = "org.kde.StatusNotifierWatcher"


class Watcher:
    def __init__(self, bus):
        self.bus = bus
        self.items = {}  # "sender/path" or service name -> the sender that registered it
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        bus.register_object(PATH, info, self.call, self.get, None)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                             self.owner_changed)

    def emit(self, name, args=None):
        self.bus.emit_signal(None, PATH, INTERFACE, name, args)

    def call(self, bus, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item given by its object path lives on the caller's connection.
            item = sender + service if service.startswith("/") else service
            if item not in self.items:
                self.items[item] = sender
                self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def get(self, bus, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(self.items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    # An icon goes with the program that showed it.
    def owner_changed(self, bus, sender, path, interface, signal_name, params):
        name, _, new_owner = params.unpack()
        if new_owner:
            return
        for item, owner in list(self.items.items()):
            if owner == name or item == name:
                del self.items[item]
                self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)  # noqa: F841 (kept alive by the loop)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   None, lambda *args: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
