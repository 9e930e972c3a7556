"""Verb runs through the real binary: a key press, the request the server
sees, and the answer that lands on the clipboard."""

import os
import subprocess
import time
import threading
import unittest

from Xlib import X

import quillmint_e2e as q

UPPER = {"name": "Upper", "hotkey": "ctrl+alt+1", "system": "You shout.",
         "user": "Shout this: {{CLIP}}"}
# Hotkeys of 10, 9 and 5 characters: the console pads only the short ones.
TWICE = {"name": "Twice", "hotkey": "shift+f12", "system": "", "user": "{{CLIP}} | {{CLIP}}"}
ACCENT = {"name": "Résumé ✓", "hotkey": "alt+4", "system": "Sé breve.",
          "user": "Resume: «{{CLIP}}»"}
# A model and a temperature of its own, as a user adds them to verbs.yaml.
OWN = {"name": "Own", "hotkey": "ctrl+alt+9", "system": "Be exact.", "user": "{{CLIP}}",
       "model": "verb-model", "temperature": 0.2}


class VerbRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = q.VerbSession([UPPER, TWICE, ACCENT, OWN])
        cls.s.x.wait_main_window(cls.s.app)
        cls.s.expect_bound([UPPER, TWICE, ACCENT, OWN])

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

    def test_each_verb_sends_its_own_model(self):
        self.s.run("ctrl+alt+9", "mine", "Be exact.", "mine", self, model="verb-model", temperature=0.2)
        self.s.run("ctrl+alt+1", "theirs", "You shout.", "Shout this: theirs", self)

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
        idle = q.own_threads(s.app.pid)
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
        # would otherwise overwrite its answer (the last to write wins). A
        # worker ends once it has placed its answer.
        q.wait_runs_ended(s.app, idle)
        # One more press: the hotkey thread started a worker for any further
        # press of the double one before it got to this one, and once every
        # worker has ended, such a run would have sent its request.
        s.run("shift+f12", "done", "", "done | done", self)
        q.wait_runs_ended(s.app, idle)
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


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def threads_and_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


class StalledServer(unittest.TestCase):
    """1000 presses against a server that accepts and never answers."""

    MOST_RUNS = 16  # runs under way at once; each holds a thread and about four descriptors

    def test_a_thousand_presses_leave_the_program_working(self):
        s = q.VerbSession([UPPER])
        self.addCleanup(s.close)
        released = threading.Event()
        self.addCleanup(released.set)  # before the server closes
        s.x.wait_main_window(s.app)
        s.expect_bound([UPPER])
        s.clipboard.set("stalled")
        threads, descriptors = threads_and_descriptors(s.app.pid)

        s.server.hold = lambda req: released.wait(120)
        subprocess.run(["xdotool", "key", "--delay", "0", *["ctrl+alt+1"] * 1000], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        s.server.wait_requests(self.MOST_RUNS)
        # The presses past the bound have an entry each, and the window shows them.
        q.click_button(s.app, "Active Verbs", s.x)
        refused = "Upper: ERROR: Not sent: 16 runs still wait for an answer."
        texts = q.wait_until(lambda: (lambda t: t if any(refused in x for x in t) else None)(
            q.accessible_texts(s.app, s.x)), "the refused presses on the verbs page")
        self.assertEqual(len(s.server.seen()), self.MOST_RUNS, texts)
        now_threads, now_descriptors = threads_and_descriptors(s.app.pid)
        self.assertLessEqual(now_threads, threads + self.MOST_RUNS + 2)
        self.assertLessEqual(now_descriptors, descriptors + 4 * self.MOST_RUNS)

        # A save still works while the runs wait.
        q.click_button(s.app, "Settings", s.x)
        q.set_entry(s.app, s.x, "Model Name", "test-model")
        q.click_button(s.app, "Save Model Name", s.x)
        settings = os.path.join(s.sandbox.data_dir, "settings.json")
        q.wait_until(lambda: b'"model": "test-model",\r\n' in file_bytes(settings),
                     "the model saved in the program's own layout")

        # Once the server answers, the runs end and the next press works.
        released.set()
        q.wait_until(lambda: s.server.sent() >= self.MOST_RUNS, "the held answers")
        q.wait_until(lambda: threads_and_descriptors(s.app.pid)[0] <= threads + 2, "the runs to end")
        s.server.hold = None
        s.run("ctrl+alt+1", "after", "You shout.", "Shout this: after", self)
        self.assertEqual(s.app.stderr(), b"")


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
