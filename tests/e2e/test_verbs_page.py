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


LONG = {"name": "Rewrite this paragraph as a formal business email to a customer who complained",
        "hotkey": "ctrl+alt+4", "system": "Formal.", "user": "{{CLIP}}"}


class Keyboard(unittest.TestCase):
    """Roles a screen reader announces, keys that work, and a name too long
    for its row."""

    def setUp(self):
        self.s = q.VerbSession([LONG, UPPER])
        self.addCleanup(self.s.close)
        self.s.x.wait_main_window(self.s.app)
        self.s.expect_bound([LONG, UPPER])
        self.path = os.path.join(self.s.sandbox.data_dir, "verbs.yaml")

    def extents(self, o):
        Atspi = q.atspi()
        return q.wait_until(lambda: (lambda e: e if e.width > 0 else None)(o.get_extents(Atspi.CoordType.SCREEN)),
                            f"the extents of {o.get_name()!r}")

    def inside(self, inner, outer):
        return (outer.x <= inner.x and inner.x + inner.width <= outer.x + outer.width and
                outer.y <= inner.y and inner.y + inner.height <= outer.y + outer.height)

    def test_roles_keys_and_a_long_name(self):
        s, Atspi = self.s, q.atspi()
        top = q.app_window(s.app, s.x, "Quillmint")
        for title in ("Your Minted Verbs", "Recent Activity"):
            q.find_named(top, "HEADING", title)
        # The long name is read whole; its row's buttons stay inside the window.
        q.find_named(top, "LABEL", LONG["name"])
        window = self.extents(top)
        for name in ("Del " + LONG["name"], "Edit " + LONG["name"], "Del Upper"):
            self.assertTrue(self.inside(self.extents(q.find_named(top, "PUSH_BUTTON", name)), window), name)
        # Del and Edit line up from row to row.
        self.assertEqual(self.extents(q.find_named(top, "PUSH_BUTTON", "Del Upper")).x,
                         self.extents(q.find_named(top, "PUSH_BUTTON", "Del " + LONG["name"])).x)

        # The editor is a dialog, over the main window; Esc closes it unsaved.
        with open(self.path, "rb") as f:
            before = f.read()
        q.press_button(s.app, s.x, "+ New Verb")
        editor = q.app_window(s.app, s.x, "Mint a Verb")
        self.assertEqual(editor.get_role(), Atspi.Role.DIALOG)
        self.assertTrue(self.inside(self.extents(editor), window), "opened over the main window")
        q.fill_in(s.app, s.x, "Mint a Verb", {NAME: "Typed", HOTKEY: "ctrl+alt+7"})
        q.press("Escape")
        q.wait_until(lambda: not s.x.find_windows("Mint a Verb", s.app.pid), "the editor to close")
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), before)

        # Enter on the focused "Mint Verb" mints.
        q.press_button(s.app, s.x, "+ New Verb")
        q.fill_in(s.app, s.x, "Mint a Verb", {NAME: "Entered", HOTKEY: "ctrl+alt+8"})
        button = q.find_named(q.app_window(s.app, s.x, "Mint a Verb"), "PUSH_BUTTON", "Mint Verb")
        button.get_component_iface().grab_focus()
        q.wait_until(lambda: button.get_state_set().contains(Atspi.StateType.FOCUSED), "the button's focus")
        q.press("Return")
        q.wait_until(lambda: not s.x.find_windows("Mint a Verb", s.app.pid), "the editor to close")
        q.wait_until(lambda: b"Entered" in open(self.path, "rb").read(), "the verb in the file")


if __name__ == "__main__":
    unittest.main()
