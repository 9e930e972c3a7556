"""The verbs page and the verb editor through the real binary, driven the way
a screen reader user would: over AT-SPI, with real key presses and files."""

import os
import stat
import unittest

import yaml
from Xlib import X

import quillmint_e2e as q

UPPER = {"name": "Upper", "hotkey": "ctrl+alt+1", "system": "You shout.",
         "user": "Shout this: {{CLIP}}"}
NAME, HOTKEY = "Verb Name (e.g., Summarize)", "Hotkey (e.g., alt+1)"
SYSTEM, USER = "System Prompt (Persona)", "User Prompt (Use {{CLIP}} for data)"


class VerbsPage(unittest.TestCase):
    def setUp(self):
        self.s = q.VerbSession([UPPER])
        self.addCleanup(self.s.close)
        self.s.x.wait_main_window(self.s.app)
        self.s.expect_bound([UPPER])
        self.path = os.path.join(self.s.sandbox.data_dir, "verbs.yaml")

    def file_verbs(self):
        with open(self.path, encoding="utf-8") as f:
            return yaml.safe_load(f)["verbs"]

    def click(self, name, title="Quillmint"):
        q.click_in(self.s.app, self.s.x, title, name)

    def gone(self, title):
        q.wait_until(lambda: not self.s.x.find_windows(title, self.s.app.pid), f"{title!r} to close")

    def mint(self, title, fields):
        q.fill_in(self.s.app, self.s.x, title, fields)
        self.click("Mint Verb", title)

    def test_mint_edit_and_delete_a_verb(self):
        s = self.s
        self.click("+ New Verb")
        self.mint("Mint a Verb", {NAME: "  Echo Back ", HOTKEY: "Ctrl+Alt+6 ",
                                  SYSTEM: "\nYou echo.\n", USER: "Echo:\n\n{{CLIP}}\n"})
        self.gone("Mint a Verb")
        echo = {"name": "Echo Back", "hotkey": "ctrl+alt+6", "system": "You echo.",
                "user": "Echo:\n\n{{CLIP}}"}
        self.assertEqual(self.file_verbs(), [UPPER, echo])
        self.assertEqual([list(v) for v in self.file_verbs()], [list(echo)] * 2, "key order")
        s.expect_bound([UPPER, UPPER, echo])
        s.run("ctrl+alt+6", "hello", "You echo.", "Echo:\n\nhello", self)

        # The page drawn by the save lacks its own reload entry; the next one has it.
        labels = q.label_texts(s.app, s.x)
        self.assertIn("Echo Back", labels)
        self.assertIn("CTRL+ALT+6", labels)
        self.assertFalse([t for t in labels if "Configuration reloaded." in t], labels)
        self.click("Active Verbs")
        q.wait_until(lambda: any(t.endswith("] System: Configuration reloaded....")
                                 for t in q.label_texts(s.app, s.x)), "the reload's entry")
        labels = q.label_texts(s.app, s.x)
        self.assertTrue(any(t.endswith("] Echo Back: <You echo.> Echo:\n\nhello...") for t in labels), labels)

        # "Edit" with a new name replaces the verb.
        self.click("Edit Echo Back")
        self.mint("Editing Echo Back", {NAME: "Renamed"})
        self.gone("Editing Echo Back")
        renamed = dict(echo, name="Renamed")
        self.assertEqual(self.file_verbs(), [UPPER, renamed])
        s.expect_bound([UPPER, UPPER, echo, UPPER, renamed])

        # "Del" removes it and lets go of its hotkey: another program can take it.
        self.click("Del Renamed")
        q.wait_until(lambda: self.file_verbs() == [UPPER], "the verb to leave the file")
        s.expect_bound([UPPER, UPPER, echo, UPPER, renamed, UPPER])
        holder = q.XSession()
        self.addCleanup(holder.close)
        holder.grab_key("6", X.ControlMask | X.Mod1Mask)
        q.wait_until(lambda: "Renamed" not in q.label_texts(s.app, s.x), "the row to go")

    def test_a_read_only_file_keeps_the_editor_open(self):
        s = self.s
        with open(self.path, "rb") as f:
            before = f.read()
        os.chmod(self.path, stat.S_IRUSR)
        self.addCleanup(os.chmod, self.path, stat.S_IRUSR | stat.S_IWUSR)
        self.click("+ New Verb")
        self.mint("Mint a Verb", {NAME: "Blocked", HOTKEY: "ctrl+alt+7"})
        q.wait_until(lambda: b"Quillmint: Mint Verb: " in s.app.stderr(), "the failure on stderr")
        # Asked of the program after it handled the click: the editor is still shown.
        top = q.app_window(s.app, s.x, "Mint a Verb")
        self.assertTrue(top.get_state_set().contains(q.atspi().StateType.SHOWING), "the editor stays")
        self.assertEqual(len(s.x.find_windows("Mint a Verb", s.app.pid)), 1, "the editor stays")
        name = q.find_named(top, "TEXT", NAME)
        self.assertEqual(name.get_text_iface().get_text(0, -1), "Blocked")
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), before)
        s.expect_bound([UPPER])

        # Once writable, the same editor saves what it still holds.
        os.chmod(self.path, stat.S_IRUSR | stat.S_IWUSR)
        self.click("Mint Verb", "Mint a Verb")
        self.gone("Mint a Verb")
        self.assertEqual([v["name"] for v in self.file_verbs()], ["Upper", "Blocked"])

    def test_closing_the_editor_changes_nothing(self):
        s = self.s
        with open(self.path, "rb") as f:
            before = f.read()
        for button, title in [("Edit Upper", "Editing Upper"), ("+ New Verb", "Mint a Verb")]:
            with self.subTest(title):
                self.click(button)
                q.fill_in(s.app, s.x, title, {NAME: "Changed", HOTKEY: "ctrl+alt+8"})
                win = q.wait_until(lambda: (s.x.find_windows(title, s.app.pid) or [None])[0],
                                   f"the window {title!r}")
                s.x.request_close(win)
                self.gone(title)
        # A reload that did happen would show as a second round of console lines.
        self.click("Reload YAML")
        s.expect_bound([UPPER, UPPER])
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertNotIn(b"Mint Verb", s.app.stderr())


if __name__ == "__main__":
    unittest.main()
