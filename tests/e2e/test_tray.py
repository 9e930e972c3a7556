"""The tray icon through the real binary. Run twice: with the XEmbed tray
host (trayer), driven by clicks on the embedded icon and its menu; and with a
StatusNotifierItem watcher of the test's own on the session bus, driven over
D-Bus. Either way "Show Quillmint" brings a closed window back and "Quit"
takes the icon away and ends the process with status 0, also with a verb
run still waiting for its answer."""

import os
import threading
import time
import unittest

import quillmint_e2e as q

VERB = {"name": "Slow", "hotkey": "ctrl+alt+1", "system": "s", "user": "{{CLIP}}"}

def gio():
    return q.gio()


class Item:
    """The registered item, reached from the test's own bus connection."""

    def __init__(self, sender, service):
        Gio, GLib = gio()
        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        # The service may be a bus name or an object path on the sender.
        self.name, self.path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")

    def prop(self, name, path=None, iface="org.kde.StatusNotifierItem"):
        r = self.bus.call_sync(self.name, path or self.path, "org.freedesktop.DBus.Properties", "Get",
                               self.GLib.Variant("(ss)", (iface, name)), None,
                               self.Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]

    def menu_items(self):
        path = self.prop("Menu")
        r = self.bus.call_sync(self.name, path, "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), None,
                               self.Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = r.unpack()
        return path, [(cid, props) for cid, props, _ in children]

    def click(self, label):
        path, items = self.menu_items()
        cid = next(cid for cid, props in items if props.get("label") == label)
        self.bus.call_sync(self.name, path, "com.canonical.dbusmenu", "Event",
                           self.GLib.Variant("(isvu)", (cid, "clicked", self.GLib.Variant("i", 0), 0)),
                           None, self.Gio.DBusCallFlags.NONE, 5000, None)

    def owned(self):
        r = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", self.GLib.Variant("(s)", (self.name,)), None,
                               self.Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]


class Tray(unittest.TestCase):
    def setUp(self):
        self.x = q.XSession()
        self.addCleanup(self.x.close)
        self.xembed = self.x.tray_available()
        if not self.xembed:
            self.watcher = q.Watcher()
            self.addCleanup(self.watcher.close)
        self.release = threading.Event()
        self.s = q.VerbSession([VERB])
        self.s.server.hold = lambda req: self.release.wait(30)
        self.addCleanup(self.s.close)
        self.addCleanup(self.release.set)

    def test_show_brings_the_window_back_and_quit_ends_the_process(self):
        s, x = self.s, self.x
        win = x.wait_main_window(s.app)
        s.expect_bound([VERB])
        if self.xembed:
            icon = q.wait_until(lambda: q.tray_icon_window(x), "the embedded icon")
            show = lambda: q.tray_menu_choose(x, s.app.pid, icon, "Down Return")
            quit_ = lambda: q.tray_menu_choose(x, s.app.pid, icon, "Up Return")
            gone = lambda: q.tray_icon_window(x) is None
        else:
            sender, service = q.wait_until(lambda: self.watcher.items and self.watcher.items[0],
                                           "the item's registration")
            item = Item(sender, service)
            self.assertEqual(item.prop("ToolTip")[2], "Quillmint")
            path, items = item.menu_items()
            self.assertEqual([p.get("label") for _, p in items], ["Show Quillmint", "Quit"])
            show = lambda: item.click("Show Quillmint")
            quit_ = lambda: item.click("Quit")
            gone = lambda: not item.owned()

        # Our icon is in a tray, so closing hides the window.
        x.request_close(win)
        q.wait_until(lambda: not x.mapped(win), "the window to be hidden")
        if self.xembed:
            # A click on the icon itself runs nothing.
            import subprocess
            subprocess.run(["xdotool", "mousemove", "--window", str(icon.id), "11", "11", "click", "1"],
                           check=True, timeout=q.LIMIT)
            time.sleep(0.3)
            self.assertFalse(x.mapped(win))
        show()
        # The toolkit may give the shown window a new native window: look again.
        win = x.wait_main_window(s.app)
        self.assertEqual(x.wm_state(win), x.NORMAL)

        # A minimised window is restored; a shown one stays shown.
        import subprocess
        subprocess.run(["xdotool", "windowminimize", str(win.id)], check=True, timeout=q.LIMIT)
        q.wait_until(lambda: x.wm_state(win) == x.ICONIC, "the window minimised")
        show()
        win = q.wait_until(lambda: (lambda w: w if x.wm_state(w) == x.NORMAL else None)(
            x.wait_main_window(s.app)), "the window restored")
        show()
        time.sleep(0.2)
        self.assertEqual(len(x.find_windows(pid=s.app.pid)), 1, "still shown, once")

        # Nor does an open verb editor ("+ New Verb" on the verbs page).
        subprocess.run(["xdotool", "mousemove", "--window", str(win.id), "300", "78", "click", "1"],
                       check=True, timeout=q.LIMIT)
        q.wait_until(lambda: x.find_windows(title="Mint a Verb", pid=s.app.pid), "the verb editor")

        # A verb run waiting for its answer doesn't hold up the quit.
        s.clipboard.set("waiting")
        q.press(VERB["hotkey"])
        s.server.wait_requests(1)
        quit_()
        self.assertEqual(s.app.wait_exit(), 0, s.app.stderr())
        q.wait_until(gone, "the icon to be gone")
        self.assertEqual(s.app.stderr(), b"")


if __name__ == "__main__":
    unittest.main()
