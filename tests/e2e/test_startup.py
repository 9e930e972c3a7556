"""Start-up of the real binary: folders, the main window, quitting, and the
ways start-up can fail."""

import os
import shutil
import subprocess
import unittest

import quillmint_e2e as q


def default_verbs():
    with open(os.path.join(q.DIST_DIR, "verbs.yaml"), "rb") as f:
        return f.read()


class DataFolder(unittest.TestCase):
    def setUp(self):
        self.sandbox = q.Sandbox()
        self.x = q.XSession()
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        self.x.close()
        self.sandbox.cleanup()

    def start(self, **env):
        if self.app:
            self.app.stop()
        self.app = q.App(self.sandbox, env=env)
        self.x.wait_main_window(self.app)

    def test_folder_follows_appdata_and_is_seeded(self):
        s = self.sandbox
        nested = os.path.join(s.root, "missing", "parents")
        cases = [
            ("APPDATA with missing parents", {"APPDATA": nested}, os.path.join(nested, "Quillmint")),
            ("APPDATA unset", {"APPDATA": None}, os.path.join(s.home, "Quillmint")),
            # The value is taken as it is: empty means relative to the working directory.
            ("APPDATA empty", {"APPDATA": ""}, os.path.join(s.cwd, "Quillmint")),
        ]
        candidates = {where for _, _, where in cases}
        for label, env, where in cases:
            with self.subTest(label):
                try:
                    self.start(**env)
                    with open(os.path.join(where, "verbs.yaml"), "rb") as f:
                        self.assertEqual(f.read(), default_verbs())
                    # Settings are written when they change, never at start.
                    self.assertFalse(os.path.exists(os.path.join(where, "settings.json")))
                    for other in candidates - {where}:
                        self.assertFalse(os.path.exists(other), other)
                    self.assertEqual(self.app.terminate(), 0, self.app.stderr())
                finally:
                    self.app.stop()
                    for folder in candidates:
                        shutil.rmtree(folder, ignore_errors=True)

    def test_existing_folder_is_left_alone(self):
        data = self.sandbox.data_dir
        verbs = [{"name": "Mine", "hotkey": "ctrl+alt+7", "system": "s", "user": "{{CLIP}}"}]
        q.write_verbs(data, verbs)
        with open(os.path.join(data, "settings.json"), "w") as f:
            f.write('{\n    "model": "kept-model",\n    "extra": [1, 2]\n}')
        with open(os.path.join(data, "notes.txt"), "w") as f:
            f.write("not ours")

        def snapshot():
            out = {}
            for name in sorted(os.listdir(data)):
                path = os.path.join(data, name)
                with open(path, "rb") as f:
                    out[name] = (f.read(), os.stat(path).st_mtime_ns)
            return out
        before = snapshot()
        self.start()
        # The user's verbs file was read, not replaced by the default one.
        self.app.wait_stdout(q.bound_line("ctrl+alt+7", "Mine"))
        self.assertEqual(self.app.terminate(), 0, self.app.stderr())
        self.assertEqual(snapshot(), before)


    def test_temporaries_of_killed_saves_are_removed(self):
        # The data folder is ours; the autostart folder is every program's, so
        # only our own entry's temporaries go there.
        data = self.sandbox.data_dir
        autostart = os.path.join(self.sandbox.home, ".config", "autostart")
        os.makedirs(data)
        os.makedirs(autostart)
        child = subprocess.Popen(["true"])
        child.wait()
        dead, live = child.pid, os.getpid()
        stale = {data: [f".settings.json.{dead}.0.tmp", f".verbs.yaml.{dead}.4.tmp"],
                 autostart: [f".Quillmint.desktop.{dead}.0.tmp"]}
        kept = {data: [f".verbs.yaml.{live}.0.tmp", "notes.txt"],
                autostart: [f".Quillmint.desktop.{live}.1.tmp", f".other.desktop.{dead}.0.tmp",
                            "other.desktop"]}
        for folder in (data, autostart):
            for name in stale[folder] + kept[folder]:
                with open(os.path.join(folder, name), "w") as f:
                    f.write("partial")
        self.start(XDG_CONFIG_HOME=os.path.join(self.sandbox.home, ".config"))
        for folder in (data, autostart):
            remaining = set(os.listdir(folder))
            self.assertFalse(remaining & set(stale[folder]), remaining)
            self.assertLessEqual(set(kept[folder]), remaining)


class MainWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = q.Sandbox()
        # Recording from before the start catches the short topmost phase.
        cls.recorder = q.StateRecorder()
        cls.x = q.XSession()
        cls.app = q.App(cls.sandbox)
        cls.win = cls.x.wait_main_window(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.recorder.close()
        cls.x.close()
        cls.sandbox.cleanup()

    def test_title_and_client_size(self):
        self.assertEqual(self.x.title(self.win), "Quillmint")
        self.assertEqual(self.x.client_size(self.win), (950, 650))
        self.assertEqual(self.x.wm_state(self.win), q.XSession.NORMAL)

    def test_topmost_at_start_only(self):
        # setUpClass found the window once it stopped being topmost.
        self.assertNotIn(self.x.ABOVE, self.x.net_wm_state(self.win))
        states = self.recorder.states_titled("Quillmint")
        self.assertTrue(any("_NET_WM_STATE_ABOVE" in s for s in states),
                        f"never topmost; states seen: {states}")


class Quit(unittest.TestCase):
    def test_sigterm_quits_cleanly(self):
        sandbox = q.Sandbox()
        x = q.XSession()
        app = q.App(sandbox)
        try:
            x.wait_main_window(app)
            self.assertEqual(app.terminate(), 0, app.stderr())
        finally:
            app.stop()
            x.close()
            sandbox.cleanup()


class StartFailures(unittest.TestCase):
    def setUp(self):
        self.sandbox = q.Sandbox()

    def tearDown(self):
        self.sandbox.cleanup()

    def run_to_exit(self, **env):
        app = q.App(self.sandbox, env=env)
        try:
            status = app.wait_exit()
        finally:
            app.stop()
        return status, app.stderr().decode("utf-8", "replace")

    def test_without_display(self):
        status, err = self.run_to_exit(DISPLAY=None, WAYLAND_DISPLAY=None, QT_QPA_PLATFORM=None)
        self.assertNotEqual(status, 0)
        self.assertIn("display", err.lower())
        self.assertNotIn("qt.qpa", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_data_folder_cannot_be_created(self):
        blocker = os.path.join(self.sandbox.root, "a-file")
        with open(blocker, "w") as f:
            f.write("in the way")
        status, err = self.run_to_exit(APPDATA=blocker)
        self.assertNotEqual(status, 0)
        self.assertIn(blocker, err)
        self.assertIn("not a directory", err.lower())
        self.assertTrue(os.path.isfile(blocker))


if __name__ == "__main__":
    unittest.main()
