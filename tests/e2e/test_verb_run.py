"""Verb runs through the real binary: a key press, the request the server
sees, and the answer that lands on the clipboard."""

import os
import subprocess
import time
import unittest

from Xlib import X

import quillmint_e2e as q

UPPER = {"name": "Upper", "hotkey": "ctrl+alt+1", "system": "You shout.",
         "user": "Shout this: {{CLIP}}"}
# Hotkeys of 10, 9 and 5 characters: the console pads only the short ones.
TWICE = {"name": "Twice", "hotkey": "shift+f12", "system": "", "user": "{{CLIP}} | {{CLIP}}"}
ACCENT = {"name": "Résumé ✓", "hotkey": "alt+4", "system": "Sé breve.",
          "user": "Resume: «{{CLIP}}»"}


class VerbRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = q.VerbSession([UPPER, TWICE, ACCENT])
        cls.s.x.wait_main_window(cls.s.app)
        cls.s.expect_bound([UPPER, TWICE, ACCENT])

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_answers_land_on_the_clipboard(self):
        cases = [
            ("ctrl+alt+1", "hello world", "You shout.", "Shout this: hello world"),
            # Trimmed before filling; every placeholder filled; empty system still sent.
            ("shift+f12", "\n\n  two lines\nkept \t\n\n", "", "two lines\nkept | two lines\nkept"),
            # Inserted text isn't searched again; non-ASCII survives both ways.
            ("alt+4", "\u00a0{{CLIP}} ünïcode ✓\u2003", "Sé breve.",
             "Resume: «{{CLIP}} ünïcode ✓»"),
        ]
        for hotkey, clip, system, user in cases:
            with self.subTest(hotkey):
                self.s.run(hotkey, clip, system, user, self)

    def test_blank_clipboard_sends_nothing(self):
        s = self.s
        for label, prepare in [
            ("white space only", lambda: s.clipboard.set(" \n\t\u00a0\u2003\u001f ")),
            ("no clipboard owner", s.clipboard.clear),
        ]:
            with self.subTest(label):
                before = len(s.server.seen())
                prepare()
                q.press("ctrl+alt+1")
                # A later run that does reach the server marks the point by
                # which the blank one would have sent its request too.
                s.run("shift+f12", "marker", "", "marker | marker", self)
                stray = [r for r in s.server.seen()[before:]
                         if r.user not in ("marker | marker", "Shout this: marker")]
                self.assertEqual(stray, [])

    def test_two_quick_presses_run_side_by_side(self):
        s = self.s
        before = len(s.server.seen())
        overlapped = []

        def hold(req):
            # Answer neither until both are in: a second press that waited for
            # the first run would leave this to time out.
            try:
                q.wait_until(lambda: len(s.server.seen()) >= before + 2, "the second request")
                overlapped.append(True)
            except AssertionError:
                overlapped.append(False)
        s.server.hold = hold
        try:
            s.clipboard.set("again")
            q.press("ctrl+alt+1 ctrl+alt+1")
            seen = s.server.wait_requests(before + 2)[before:]
            q.wait_until(lambda: len(overlapped) == 2, "both answers")
        finally:
            s.server.hold = None
        self.assertEqual(overlapped, [True, True])
        for req in seen:
            s.check_request(req, "You shout.", "Shout this: again", self)
        q.wait_until(lambda: s.clipboard.get() == q.echoed("You shout.", "Shout this: again"),
                     "the answer on the clipboard")
        # Both answers must be placed before the next run: the later of the two
        # would otherwise overwrite its answer (the last to write wins).
        q.wait_until(lambda: s.server.sent() >= before + 2, "both replies sent")
        time.sleep(0.3)
        # One more run: had the double press sent a third request, it would be here by now.
        s.run("shift+f12", "done", "", "done | done", self)
        self.assertEqual(len(s.server.seen()), before + 3)


class TakenHotkey(unittest.TestCase):
    """A hotkey that another client holds ends the binding at that verb."""

    def test_binding_stops_at_the_taken_hotkey(self):
        first = dict(UPPER, name="First")
        taken = {"name": "Taken", "hotkey": "ctrl+alt+2", "system": "t", "user": "{{CLIP}}"}
        after = {"name": "After", "hotkey": "ctrl+alt+3", "system": "a", "user": "{{CLIP}}"}
        holder = q.XSession()
        self.addCleanup(holder.close)
        holder.grab_key("2", X.ControlMask | X.Mod1Mask)
        s = q.VerbSession([first, taken, after])
        self.addCleanup(s.close)
        s.x.wait_main_window(s.app)
        s.expect_bound([first])

        s.clipboard.set("later")
        q.press("ctrl+alt+3")
        s.run("ctrl+alt+1", "still bound", "You shout.", "Shout this: still bound", self)
        self.assertEqual([r.system for r in s.server.seen()], ["You shout."])

        self.assertEqual(s.app.terminate(), 0, s.app.stderr())
        self.assertEqual(s.app.stdout(), q.bound_line("ctrl+alt+1", "First"))


class Reload(unittest.TestCase):
    """The sidebar's reload reads the edited verbs file and binds it again."""

    def test_press_after_reload_uses_new_prompts(self):
        s = q.VerbSession([UPPER])
        self.addCleanup(s.close)
        s.x.wait_main_window(s.app)
        s.expect_bound([UPPER])
        s.run("ctrl+alt+1", "before", "You shout.", "Shout this: before", self)

        edited = dict(UPPER, system="You whisper.", user="Whisper: {{CLIP}}")
        added = {"name": "Added", "hotkey": "ctrl+alt+5", "system": "New one.",
                 "user": "[{{CLIP}}]"}
        q.write_verbs(s.sandbox.data_dir, [edited, added])
        q.click_button(s.app, "Reload YAML", s.x)
        s.app.wait_stdout(b"".join([q.bound_line("ctrl+alt+1", "Upper"),
                                    q.bound_line("ctrl+alt+1", "Upper"),
                                    q.bound_line("ctrl+alt+5", "Added")]))

        s.run("ctrl+alt+1", "after", "You whisper.", "Whisper: after", self)
        s.run("ctrl+alt+5", "new", "New one.", "[new]", self)



class AnswerAfterQuit(unittest.TestCase):
    def test_the_answer_outlives_the_program_through_a_clipboard_manager(self):
        # The session's clipboard manager, a small one of the tests' own.
        manager = subprocess.Popen([os.environ["QUILLMINT_CLIPBOARD_MANAGER"]],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        s = None
        try:
            self.assertEqual(manager.stdout.readline(), b"ready\n")
            s = q.VerbSession([UPPER])
            s.x.wait_main_window(s.app)
            s.expect_bound([UPPER])
            s.run("ctrl+alt+1", "keep me", "You shout.", "Shout this: keep me", self)
            self.assertEqual(s.app.terminate(), 0, s.app.stderr())
            self.assertEqual(q.Clipboard.get(), q.echoed("You shout.", "Shout this: keep me"))
        finally:
            if s:
                s.close()
            manager.kill()
            manager.wait()


if __name__ == "__main__":
    unittest.main()
