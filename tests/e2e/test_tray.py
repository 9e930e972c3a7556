"""The tray icon through the real binary. Run twice: with the XEmbed tray
host (trayer), driven by clicks on the embedded icon and its menu; and with a
StatusNotifierItem watcher of the test's own on the session bus, driven over
D-Bus. Either way "Show Quillmint" brings a closed window back and "Quit"
takes the icon away and ends the process with status 0, also with a verb
run still waiting for its answer."""

import os
import re
import threading
import unittest

import quillmint_e2e as q

VERB = {"name": "Slow", "hotkey": "ctrl+alt+1", "system": "s", "user": "{{CLIP}}"}

def gio():
    return q.gio()


def badge_pixels(data, order):
    """How many pixels are the busy badge's orange (#e67e22), give or take
    the smoothing of its edge."""
    at = {c: order.index(c) for c in "RGB"}
    count = 0
    for i in range(0, len(data) - 3, 4):
        r, g, b = data[i + at["R"]], data[i + at["G"]], data[i + at["B"]]
        if abs(r - 0xe6) < 24 and abs(g - 0x7e) < 24 and abs(b - 0x22) < 24:
            count += 1
    return count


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
        self.xembed = os.environ.get("QUILLMINT_DESKTOP_TRAY") == "1"
        if self.xembed and not self.x.tray_available():
            # A test before this one ended the desktop's own host.
            self.addCleanup(q.stop_process, q.start_tray_host(self.x))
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
            x.app_round_trip(win)
            x.wm_round_trip()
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
        x.app_round_trip(win)
        x.wm_round_trip()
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


    def test_a_waiting_run_shows_on_the_icon_until_it_ends(self):
        s, x = self.s, self.x
        x.wait_main_window(s.app)
        s.expect_bound([VERB])
        if self.xembed:
            icon = q.wait_until(lambda: q.tray_icon_window(x), "the embedded icon")
            look = lambda: badge_pixels(q.window_pixels(x, icon), "BGRX")
            tooltip = None
        else:
            sender, service = q.wait_until(lambda: self.watcher.items and self.watcher.items[0],
                                           "the item's registration")
            item = q.StatusItem(sender, service)
            look = lambda: sum(badge_pixels(data, "ARGB") for _, _, data in item.pixmaps())
            tooltip = item.tooltip
            self.assertEqual(tooltip(), "Quillmint")
        self.assertEqual(look(), 0, "no badge at rest")

        s.clipboard.set("waiting")
        q.press(VERB["hotkey"])
        s.server.wait_requests(1)
        q.wait_until(look, "the busy badge on the icon")
        if tooltip:
            q.wait_until(lambda: tooltip() == "Quillmint\nSlow \u2014 waiting for the answer",
                         f"the tooltip to say what waits (it says {tooltip()!r})")

        self.release.set()
        q.wait_until(lambda: s.clipboard.get() == q.echoed("s", "waiting"), "the answer")
        q.wait_until(lambda: look() == 0, "the plain icon again")
        if tooltip:
            q.wait_until(lambda: re.fullmatch(r"Quillmint\nSlow done \d\d:\d\d", tooltip()),
                         f"the tooltip to tell how it ended (it says {tooltip()!r})")
        self.assertEqual(s.app.stderr(), b"")

    def shown_on_top(self, x, pid):
        """The window is viewable, normal, not hidden, and the active one."""
        def ok():
            found = x.find_windows(pid=pid)
            if len(found) != 1:
                return None
            w = found[0]
            if x.wm_state(w) != x.NORMAL or x.HIDDEN in x.net_wm_state(w) or x.active_window() != w.id:
                return None
            return w
        try:
            return q.wait_until(ok, "the window shown, raised and focused")
        except AssertionError:
            found = x.find_windows(pid=pid, viewable=False)
            raise AssertionError("the window is not shown on top: " + repr([
                (x.wm_state(w), x.mapped(w), sorted(x.atom_name(a) for a in x.net_wm_state(w)),
                 x.active_window() == w.id) for w in found]))

    def test_the_icon_registers_with_every_new_watcher(self):
        if self.xembed:
            self.skipTest("a watcher on the session bus only")
        s, x = self.s, self.x
        win = x.wait_main_window(s.app)
        s.expect_bound([VERB])
        q.wait_until(lambda: self.watcher.items_of(s.app.pid), "the item's registration")
        # Watcher C waits behind B for the name; B ends and C takes it over.
        successor = q.Watcher(queue=True)
        self.addCleanup(successor.close)
        self.watcher.close()
        q.wait_until(successor.owner.is_set, "the second watcher to own the name")
        sender, service = q.wait_until(lambda: (successor.items_of(s.app.pid) or [None])[0],
                                       "the item registered with the new watcher")
        # Its host has the icon: a close hides the window, and Show brings it back.
        x.request_close(win)
        q.wait_until(lambda: not x.mapped(win), "the window to be hidden")
        Item(sender, service).click("Show Quillmint")
        win = self.shown_on_top(x, s.app.pid)
        # No watcher at all: no host has the icon, so a close only minimises.
        successor.close()
        q.wait_until(lambda: q.name_owner_pid("org.kde.StatusNotifierWatcher") is None, "no watcher")
        x.request_close(win)
        q.wait_until(lambda: x.wm_state(win) == x.ICONIC, "the window minimised")
        self.assertTrue(x.mapped(win) or x.wm_state(win) == x.ICONIC)
        self.assertEqual(s.app.terminate(), 0)
        self.assertEqual(s.app.stderr(), b"")

    def test_show_after_the_tray_came_back_shows_the_window_on_top(self):
        if not self.xembed:
            self.skipTest("the XEmbed tray host only")
        import subprocess
        s, x = self.s, self.x
        win = x.wait_main_window(s.app)
        s.expect_bound([VERB])
        q.wait_until(lambda: q.tray_icon_window(x), "the embedded icon")
        # The host goes: a close only minimises; the window manager restores it.
        host = x.d.get_selection_owner(x.d.intern_atom(f"_NET_SYSTEM_TRAY_S{x.d.get_default_screen()}"))
        os.kill(x.pid_of(host), 15)
        q.wait_until(lambda: not x.tray_available(), "the tray host to go")
        x.request_close(win)
        q.wait_until(lambda: x.wm_state(win) == x.ICONIC, "the window minimised")
        subprocess.run(["xdotool", "windowactivate", "--sync", str(win.id)], check=True, timeout=q.LIMIT)
        q.wait_until(lambda: x.wm_state(win) == x.NORMAL, "the window restored")
        # The host comes back; now a close hides, and Show brings the window
        # back on top, whatever the toolkit thought of it before.
        self.addCleanup(q.stop_process, q.start_tray_host(x))
        icon = q.wait_until(lambda: q.tray_icon_window(x), "the icon docked again")
        x.request_close(win)
        q.wait_until(lambda: not x.mapped(win), "the window to be hidden")
        q.tray_menu_choose(x, s.app.pid, icon, "Down Return")
        self.shown_on_top(x, s.app.pid)
        self.assertEqual(s.app.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
