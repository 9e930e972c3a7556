"""The session bus going away under the running program, and a new one coming
up: hotkeys and the clipboard carry on without it, the loss is said once on
the error stream, and once a bus is back the keyring and the tray watcher on
it are used again."""

import os
import signal
import subprocess
import unittest

import quillmint_e2e as q

VERB = {"name": "Echo", "hotkey": "ctrl+alt+1", "system": "Be brief.", "user": "Say: {{CLIP}}"}


def start_bus():
    """A new session bus at the address the test desktop gave the first."""
    root = os.environ["QUILLMINT_DESKTOP_ROOT"]
    p = subprocess.Popen(["dbus-daemon", f"--config-file={root}/bus.conf", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdout.readline()
    return p


class SessionBusGoesAway(unittest.TestCase):
    def test_the_program_outlives_its_bus_and_uses_the_next_one(self):
        watcher = q.Watcher()
        self.addCleanup(watcher.close)
        s = q.VerbSession([VERB])
        self.addCleanup(s.close)
        s.x.wait_main_window(s.app)
        s.expect_bound([VERB])
        q.wait_until(lambda: watcher.items_of(s.app.pid), "the icon registered with the watcher")

        # What a user does after the bus is back is set up while AT-SPI still
        # works (its bus goes with the session bus): a key typed, and where the
        # button that applies it is.
        Atspi = q.atspi()
        q.click_button(s.app, "Settings", s.x)
        q.set_entry(s.app, s.x, "Custom Base URL", "http://127.0.0.1:8/v1")
        q.set_entry(s.app, s.x, "Custom API Key", "sk-after")
        button = q.find_shown(s.app, s.x, "Apply Universal Settings", (Atspi.Role.PUSH_BUTTON,))
        r = button.get_extents(Atspi.CoordType.SCREEN)

        bus = q.name_owner_pid("org.freedesktop.DBus")
        os.kill(bus, signal.SIGTERM)
        q.wait_until(lambda: b"session bus has gone away" in s.app.stderr() or not s.app.alive(),
                     "the loss on the error stream")
        self.assertTrue(s.app.alive(), s.app.stderr())
        # Hotkeys and the clipboard need no bus.
        s.run(VERB["hotkey"], "still here", "Be brief.", "Say: still here", self)

        bus = start_bus()
        self.addCleanup(q.stop_process, bus)
        keyring = q.start_keyring()
        self.addCleanup(q.stop_process, keyring)
        successor = q.Watcher()
        self.addCleanup(successor.close)
        q.wait_until(lambda: b"session bus is back" in s.app.stderr(), "the bus back on the error stream")
        q.wait_until(lambda: successor.items_of(s.app.pid), "the icon registered on the new bus")

        # The keyring on the new bus takes the key, unless the loss said the
        # store stays unavailable (the keyring's library can hold on to the
        # old bus for good); the settings reach the file either way.
        subprocess.run(["xdotool", "mousemove", str(r.x + r.width // 2), str(r.y + r.height // 2), "click", "1"],
                       check=True, timeout=q.LIMIT)
        path = os.path.join(s.sandbox.data_dir, "settings.json")
        q.wait_until(lambda: b'"base_url": "http://127.0.0.1:8/v1"' in open(path, "rb").read(), "the file saved")
        if b"the secret store stays unavailable" in s.app.stderr():
            q.wait_until(lambda: s.app.stderr().count(b"stays unavailable") >= 2, "the refusal of the key")
        else:
            q.wait_until(lambda: q.secret_lookup("Quillmint/universal_key") == "sk-after", "the key stored")

        # The new host has the icon, so a close hides the window.
        win = s.x.wait_main_window(s.app)
        s.x.request_close(win)
        q.wait_until(lambda: not s.x.mapped(win), "the window to be hidden")
        self.assertEqual(s.app.stderr().count(b"gone away"), 1, s.app.stderr())
        self.assertEqual(s.app.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
