"""The real binary in a Wayland session (kwin): it picks the Wayland services
by itself, binds its verbs through the shortcuts portal (kglobalaccel where
the desktop has no portal), reads and holds the clipboard through
data-control, and does so while another client's native window keeps the
keyboard focus. Also: a trigger another program holds, a reload, Save
Mockup, the tray icon through StatusNotifierItem, and quitting, which gives
the desktop its shortcuts back."""

import os
import struct
import time
import unittest
import zlib

import quillmint_e2e as q
import wayland_e2e as w
from test_tray import Item

UPPER = {"name": "Upper", "hotkey": "ctrl+alt+1", "system": "You shout.", "user": "Shout this: {{CLIP}}"}
ACCENT = {"name": "Résumé ✓", "hotkey": "ctrl+shift+f5", "system": "Sé breve.", "user": "Resume: «{{CLIP}}»"}
PORTAL = w.portal_running()
# Where the portal binds them, the shortcuts are a kglobalaccel component
# named after the session's token; without it, the program's own component.
COMPONENT = "quillmint"


class Session:
    """The app with its verbs against a fake server, its window up, and then
    another client's window holding the focus."""

    def __init__(self, verbs, cwd=None):
        self.sandbox = q.Sandbox()
        self.server = q.FakeServer(q.echo_answer)
        self.clipboard = w.Clipboard()
        q.write_settings(self.sandbox.data_dir, self.server)
        q.write_verbs(self.sandbox.data_dir, verbs)
        self.app = q.App(self.sandbox, cwd=cwd)
        self.focus = None
        self.frame = w.main_frame(self.app)
        self.focus = w.FocusHolder()

    def run(self, hotkey, clip, system, user, test):
        """Copies clip, presses hotkey; checks the one request and the answer."""
        before = len(self.server.seen())
        self.clipboard.set(clip)
        w.press(hotkey)
        seen = self.server.wait_requests(before + 1)
        test.assertEqual(len(seen), before + 1, seen[before:])
        q.VerbSession.check_request(seen[-1], system, user, test)
        q.wait_until(lambda: self.clipboard.get() == q.echoed(system, user),
                     f"the answer on the clipboard (it reads {self.clipboard.get()!r})")
        test.assertTrue(self.focus.has_focus(), "the other window kept the focus")

    def close(self):
        self.app.stop()
        if self.focus:
            self.focus.close()
        self.clipboard.close()
        self.server.close()
        self.sandbox.cleanup()


class VerbRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session([UPPER, ACCENT])
        cls.s.app.wait_stdout(q.bound_line("ctrl+alt+1", "Upper") + q.bound_line("ctrl+shift+f5", "Résumé ✓"))

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_answers_land_on_the_clipboard_and_stay_for_every_paste(self):
        s = self.s
        s.run("ctrl+alt+1", "  hello wayland \n", "You shout.", "Shout this: hello wayland", self)
        s.run("ctrl+shift+f5", "ünï ✓", "Sé breve.", "Resume: «ünï ✓»", self)
        # The program that copied is gone: the answer is ours to serve, in
        # every text format, to every paste.
        s.clipboard.close()
        for mime in (None, "text/plain", "text/plain;charset=utf-8", "UTF8_STRING"):
            with self.subTest(mime):
                self.assertEqual(s.clipboard.get(mime), q.echoed("Sé breve.", "Resume: «ünï ✓»"))
        self.assertEqual(s.app.stderr(), b"")

    def test_a_held_trigger_runs_the_verb_once(self):
        s = self.s
        before = len(s.server.seen())
        s.clipboard.set("held")
        # Longer than the desktop's key repeat delay (600 ms).
        w.hold("ctrl+alt+1", 1200)
        s.server.wait_requests(before + 1)
        # A later run marks the point by which a repeat would have arrived.
        s.run("ctrl+shift+f5", "marker", "Sé breve.", "Resume: «marker»", self)
        self.assertEqual([r.user for r in s.server.seen()[before:]],
                         ["Shout this: held", "Resume: «marker»"])


@unittest.skipUnless(PORTAL, "runs with the shortcuts portal; without it only the verb runs are checked")
class Bindings(unittest.TestCase):
    def test_a_trigger_another_program_holds_is_refused_and_binding_stops_there(self):
        shortcuts = w.Shortcuts()
        shortcuts.hold("other-program", "Other Program", "grab", 0x0C000032)  # Ctrl+Alt+2
        self.addCleanup(shortcuts.release, "other-program", "grab")
        taken = {"name": "Taken", "hotkey": "ctrl+alt+2", "system": "t", "user": "{{CLIP}}"}
        after = {"name": "After", "hotkey": "ctrl+alt+3", "system": "a", "user": "{{CLIP}}"}
        s = Session([UPPER, taken, after])
        self.addCleanup(s.close)
        s.app.wait_stdout(q.bound_line("ctrl+alt+1", "Upper"))

        s.clipboard.set("later")
        w.press("ctrl+alt+3 ctrl+alt+2")
        s.run("ctrl+alt+1", "still bound", "You shout.", "Shout this: still bound", self)
        self.assertEqual([r.system for r in s.server.seen()], ["You shout."])
        # The verbs page says why, to the eye and to screen readers.
        reasons = dict(w.labels(s.frame))
        self.assertIn("held by Other Program", reasons.get("CTRL+ALT+2", ""))

    def test_reload_rebinds_and_quit_gives_the_shortcuts_back(self):
        s = Session([UPPER])
        self.addCleanup(s.close)
        s.app.wait_stdout(q.bound_line("ctrl+alt+1", "Upper"))
        s.run("ctrl+alt+1", "before", "You shout.", "Shout this: before", self)

        edited = dict(UPPER, system="You whisper.", user="Whisper: {{CLIP}}")
        added = {"name": "Added", "hotkey": "ctrl+alt+5", "system": "New one.", "user": "[{{CLIP}}]"}
        q.write_verbs(s.sandbox.data_dir, [edited, added])
        w.press_button(s.frame, "Reload YAML")
        s.app.wait_stdout(q.bound_line("ctrl+alt+1", "Upper") * 2 + q.bound_line("ctrl+alt+5", "Added"))
        s.run("ctrl+alt+1", "after", "You whisper.", "Whisper: after", self)
        s.run("ctrl+alt+5", "new", "New one.", "[new]", self)

        # A verb minted in the editor dialog is saved, bound and runs.
        w.press_button(s.frame, "+ New Verb")
        editor = w.window(s.app, "Mint a Verb")
        w.fill_in(editor, {"Verb Name (e.g., Summarize)": "Minted", "Hotkey (e.g., alt+1)": "Ctrl+Alt+7",
                           "System Prompt (Persona)": "Minted here.",
                           "User Prompt (Use {{CLIP}} for data)": "<{{CLIP}}>"})
        w.press_button(editor, "Mint Verb")
        s.app.wait_stdout(q.bound_line("ctrl+alt+1", "Upper") * 2 + q.bound_line("ctrl+alt+5", "Added")
                          + q.bound_line("ctrl+alt+1", "Upper") + q.bound_line("ctrl+alt+5", "Added")
                          + q.bound_line("ctrl+alt+7", "Minted"))
        s.run("ctrl+alt+7", "minted", "Minted here.", "<minted>", self)

        # Quit from the tray icon's menu: the icon leaves the tray, and the
        # desktop keeps no shortcut of ours.
        entry = q.wait_until(w.tray_items, "the tray icon")[0]
        # A bus name, or our connection's name and the item's object path.
        name, _, path = entry.partition("/")
        item = Item(name, "/" + path) if path else Item(name, name)
        # The title, and below it how the last run went.
        self.assertRegex(item.prop("ToolTip")[2], r"^Quillmint\nMinted done \d\d:\d\d$")
        item.click("Quit")
        self.assertEqual(s.app.wait_exit(), 0, s.app.stderr())
        q.wait_until(lambda: w.tray_items() == [], "the tray icon to be gone")
        self.assertEqual(w.Shortcuts().names(COMPONENT), [])
        self.assertEqual(s.app.stderr(), b"")


def png_header(path):
    """(width, height, colour type) of a PNG file."""
    with open(path, "rb") as f:
        data = f.read(33)
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", path
    assert zlib.crc32(data[12:29]) == struct.unpack(">I", data[29:33])[0], path
    width, height, _, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, colour


@unittest.skipUnless(PORTAL, "runs once, with the whole desktop")
class SaveMockup(unittest.TestCase):
    def test_the_window_contents_are_saved_without_the_frame_and_the_entry_says_so(self):
        root = q.Sandbox()
        self.addCleanup(root.cleanup)
        for folder in ("landing/assets", "assets"):
            os.makedirs(os.path.join(root.cwd, folder))
        s = Session([UPPER], cwd=root.cwd)
        self.addCleanup(s.close)
        w.press_button(s.frame, "Save Mockup")
        files = [os.path.join(root.cwd, f, "gui_mockup.png") for f in ("landing/assets", "assets")]
        q.wait_until(lambda: all(os.path.exists(f) for f in files), "both mockup files")
        q.wait_until(lambda: any(name.endswith("System: Screenshot saved to mockup files, without frame...")
                                 for name, _ in w.labels(s.frame)), "the activity entry")
        for f in files:
            self.assertEqual(png_header(f), (950, 650, 2), f)  # the window's size, RGB
        with open(files[0], "rb") as a, open(files[1], "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
