"""Helpers for driving the real quillmint binary on a Wayland desktop.

Every test here runs inside scripts/with-wayland-desktop: kwin on a virtual
output, a private session bus with kglobalaccel (and on request the shortcuts
portal, a StatusNotifierItem watcher and the AT-SPI bus). No X server: keys
are typed through kwin's fake input (the wayland-input command), the
clipboard is reached through data-control (wl-copy, wl-paste), and another
client's native window holds the keyboard focus while the verbs run.
"""

import os
import subprocess

import quillmint_e2e as q

WAYLAND_INPUT = os.environ.get("QUILLMINT_WAYLAND_INPUT", "")


def gio():
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    return Gio, GLib


def press(combo):
    """A real key press through fake input, which global shortcuts see.

    combo: hotkey texts as the verbs file writes them, separated by spaces."""
    for keys in combo.split():
        subprocess.run([WAYLAND_INPUT, "tap", keys], check=True, timeout=q.LIMIT)


def hold(keys, ms):
    """Presses the keys, holds them `ms` milliseconds, releases them."""
    subprocess.run([WAYLAND_INPUT, "hold", keys, str(ms)], check=True, timeout=q.LIMIT)


class FocusHolder:
    """A native window of another client that takes the keyboard focus."""

    def __init__(self, title="Some other program"):
        self.proc = subprocess.Popen([WAYLAND_INPUT, "window", title], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "focused":
            raise AssertionError("the focus holder never got the focus")

    def has_focus(self):
        self.proc.stdin.write("?\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "focused"

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(q.LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Clipboard:
    """The clipboard through data-control: wl-copy, held in the foreground as
    the owner, and wl-paste."""

    def __init__(self):
        self._owners = []

    def set(self, text):
        p = subprocess.Popen(["wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(text.encode("utf-8"))
        p.stdin.close()
        self._owners.append(p)
        q.wait_until(lambda: self.get() == text, f"the clipboard to read {text!r}")

    @staticmethod
    def get(mime=None):
        """The clipboard text, or None when nobody offers text."""
        r = subprocess.run(["wl-paste", "--no-newline"] + (["--type", mime] if mime else []),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=q.LIMIT)
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None

    def close(self):
        for p in self._owners:
            if p.poll() is None:
                p.kill()
            p.wait()
        self._owners = []


class Shortcuts:
    """kglobalaccel as another program uses it, from the test's own bus connection."""

    def __init__(self):
        Gio, GLib = gio()
        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def _call(self, path, iface, method, args, reply=None):
        r = self.bus.call_sync("org.kde.kglobalaccel", path, iface, method, args,
                               self.GLib.VariantType(reply) if reply else None,
                               self.Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack() if r is not None else None

    def hold(self, component, title, action, key_code):
        """Makes `action` of `component` (shown as `title`) hold the Qt key code."""
        ids = [component, action, title, action]
        self._call("/kglobalaccel", "org.kde.KGlobalAccel", "doRegister", self.GLib.Variant("(as)", (ids,)))
        given = self._call("/kglobalaccel", "org.kde.KGlobalAccel", "setShortcut",
                           self.GLib.Variant("(asaiu)", (ids, [key_code], 2 | 4)), "(ai)")[0]
        if key_code not in given:
            raise AssertionError(f"{component} could not take key {key_code:#x}: {given}")

    def release(self, component, action):
        self._call("/kglobalaccel", "org.kde.KGlobalAccel", "unregister",
                   self.GLib.Variant("(ss)", (component, action)))

    def names(self, component):
        """The shortcuts `component` still has; [] when it has none or does not exist."""
        try:
            path = self._call("/kglobalaccel", "org.kde.KGlobalAccel", "getComponent",
                              self.GLib.Variant("(s)", (component,)), "(o)")[0]
            return self._call(path, "org.kde.kglobalaccel.Component", "shortcutNames", None, "(as)")[0]
        except self.GLib.Error:
            return []


def tray_items():
    """The items the desktop's StatusNotifierItem watcher lists."""
    Gio, GLib = gio()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    r = bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


def portal_running():
    Gio, GLib = gio()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.portal.Desktop",)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


# --------------------------------------------------------------------------
# The app's window over AT-SPI: where the compositor tells no client where a
# window is, buttons are pressed through their accessible action.


def main_frame(app):
    """The app's main window on the accessibility bus, once the compositor
    has given it the focus (it is on screen then)."""
    Atspi = q.atspi()
    acc = q.wait_until(lambda: q.app_accessible(app.pid), "the app on the accessibility bus")
    frame = q.wait_until(lambda: (lambda f: f if f is not None and f.get_name() == "Quillmint" else None)(
        q.first_frame(acc)), "the app's window on the accessibility bus")
    q.wait_until(lambda: frame.get_state_set().contains(Atspi.StateType.ACTIVE), "the app's window to be active")
    return frame


def window(app, title):
    """The app's top-level window (a dialog too) titled `title` on the accessibility bus."""
    Atspi = q.atspi()
    acc = q.wait_until(lambda: q.app_accessible(app.pid), "the app on the accessibility bus")

    def look():
        for i in range(acc.get_child_count()):
            f = acc.get_child_at_index(i)
            if f is not None and f.get_name() == title and f.get_role() in (
                    Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.DIALOG, Atspi.Role.FILLER):
                return f
        return None
    return q.wait_until(look, f"the window {title!r} on the accessibility bus")


def fill_in(top, fields):
    """fields: accessible name (the caption) -> text, typed into the window `top`."""
    for name, text in fields.items():
        box = q.wait_until(lambda: q.find_accessible(
            top, lambda o: o.get_name() == name and o.get_editable_text_iface() is not None),
            f"the field {name!r}")
        box.get_editable_text_iface().set_text_contents(text)
        q.wait_until(lambda: box.get_text_iface().get_text(0, -1) == text, f"{name!r} to read {text!r}")


def press_button(frame, name):
    Atspi = q.atspi()
    button = q.wait_until(lambda: q.find_accessible(
        frame, lambda o: o.get_role() == Atspi.Role.PUSH_BUTTON and o.get_name() == name), f"the button {name!r}")
    button.do_action(0)  # "Press": the button's click


def labels(frame):
    """(name, description) of every label under `frame`."""
    Atspi = q.atspi()
    out = []

    def walk(o, depth=0):
        if o is None or depth > 40:
            return
        try:
            if o.get_role() == Atspi.Role.LABEL:
                out.append((o.get_name(), o.get_description()))
            for i in range(o.get_child_count()):
                walk(o.get_child_at_index(i), depth + 1)
        except Exception:
            return
    walk(frame)
    return out
