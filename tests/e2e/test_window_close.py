"""Closing the main window. Run twice: with a tray host, the close request
hides the window; without one, hiding would leave no way back, so the window
is minimised instead. Either way the process and its hotkeys carry on."""

import unittest

import quillmint_e2e as q

VERB = {"name": "Upper", "hotkey": "ctrl+alt+1", "system": "You shout.",
        "user": "Shout this: {{CLIP}}"}


class CloseRequest(unittest.TestCase):
    def setUp(self):
        self.s = q.VerbSession([VERB])
        self.addCleanup(self.s.close)

    def test_close_keeps_the_app_running(self):
        s, x = self.s, self.s.x
        win = x.wait_main_window(s.app)
        s.expect_bound([VERB])
        # The tray host is up before the app starts.
        tray = x.tray_available()
        x.request_close(win)
        if tray:
            q.wait_until(lambda: not x.mapped(win) and x.wm_state(win) in (None, x.WITHDRAWN),
                         "the window to be withdrawn")
        else:
            q.wait_until(lambda: x.wm_state(win) == x.ICONIC, "the window to be iconic")
        self.assertTrue(s.app.alive())
        # Still the same window, not a new one.
        self.assertEqual(x.title(win), "Quillmint")
        # Hotkeys keep working while the window is out of sight.
        s.run("ctrl+alt+1", "quiet please", "You shout.", "Shout this: quiet please", self)
        self.assertEqual(s.app.terminate(), 0, s.app.stderr())


if __name__ == "__main__":
    unittest.main()
