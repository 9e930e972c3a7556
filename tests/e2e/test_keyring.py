"""The keyring failing the way it fails for users, with the real gnome-keyring
of the test desktop: locked at start, started anew while the program runs,
and not answering while the program starts. Settings are applied through
AT-SPI as a screen reader user would."""

import json
import os
import signal
import unittest

import quillmint_e2e as q

VERB = {"name": "Echo", "hotkey": "ctrl+alt+1", "system": "s", "user": "{{CLIP}}"}
UNIVERSAL, OPENAI = "Quillmint/universal_key", "Quillmint/openai_key"


class Keyring(unittest.TestCase):
    def setUp(self):
        # A test that started the keyring anew has stopped its own since.
        if q.name_owner_pid(q.SECRETS[0]) is None:
            self.addCleanup(q.stop_process, q.start_keyring())
        for entry in (UNIVERSAL, OPENAI):
            q.secret_clear(entry)

    def start(self, wait_bound=True):
        self.sandbox = q.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        os.makedirs(self.sandbox.data_dir)
        self.path = os.path.join(self.sandbox.data_dir, "settings.json")
        with open(self.path, "w", encoding="utf-8") as f:
            json.dump({"provider": "universal", "model": "first", "base_url": "http://127.0.0.1:9/v1"}, f)
        q.write_verbs(self.sandbox.data_dir, [VERB])
        self.app = q.App(self.sandbox)
        self.addCleanup(self.app.stop)
        self.x = q.XSession()
        self.addCleanup(self.x.close)
        if wait_bound:
            self.x.wait_main_window(self.app)
            self.app.wait_stdout(q.bound_line(VERB["hotkey"], VERB["name"]))

    def file_model(self):
        with open(self.path, encoding="ascii") as f:
            return json.load(f)["model"]

    def save_model(self, model):
        q.set_entry(self.app, self.x, "Model Name", model)
        q.press_button(self.app, self.x, "Save Model Name")
        q.wait_until(lambda: self.file_model() == model, f"{model!r} in the file")

    def test_a_locked_keyring_keeps_its_keys_and_the_file_its_settings(self):
        q.secret_store(UNIVERSAL, "sk-stored")
        q.lock_keyring()
        self.addCleanup(q.unlock_keyring)
        self.start()
        # Said once, at start, with the reason: the library alone calls a
        # locked key "not found".
        q.wait_until(lambda: b"could not give" in self.app.stderr(), "the unread keys on the error stream")
        self.assertIn(f"could not give {OPENAI}, {UNIVERSAL} (the keyring is locked)".encode(),
                      self.app.stderr())

        # Nothing is written over keys nobody has seen: the save goes to the
        # file, the keyring is left alone.
        q.press_button(self.app, self.x, "Settings")
        self.save_model("second")
        q.unlock_keyring()
        self.save_model("third")
        self.assertEqual(q.secret_lookup(UNIVERSAL), "sk-stored")
        self.assertIsNone(q.secret_lookup(OPENAI))

        # A key the user applies is written; the keyring, locked again,
        # refuses it and says so, and the other settings reach the file.
        q.lock_keyring()
        q.set_entry(self.app, self.x, "Custom Base URL", "http://127.0.0.1:8/v1")
        q.set_entry(self.app, self.x, "Custom API Key", "sk-applied")
        q.press_button(self.app, self.x, "Apply Universal Settings")
        q.wait_until(lambda: b"locked collection" in self.app.stderr(), "the refusal on the error stream")
        with open(self.path, encoding="ascii") as f:
            self.assertEqual(json.load(f)["base_url"], "http://127.0.0.1:8/v1")
        q.unlock_keyring()
        self.save_model("fourth")
        self.assertEqual(q.secret_lookup(UNIVERSAL), "sk-applied", self.app.stderr())
        self.assertEqual(self.app.stderr().count(b"could not give"), 1, self.app.stderr())
        self.assertEqual(self.app.terminate(), 0)

    def test_a_keyring_started_anew_is_used_at_the_next_save(self):
        q.secret_store(UNIVERSAL, "sk-old")
        self.start()
        q.press_button(self.app, self.x, "Settings")
        old = q.name_owner_pid(q.SECRETS[0])
        os.kill(old, signal.SIGTERM)
        q.wait_until(lambda: q.name_owner_pid(q.SECRETS[0]) is None, "the keyring to go")
        keyring = q.start_keyring()
        self.addCleanup(q.stop_process, keyring)

        q.set_entry(self.app, self.x, "Custom API Key", "sk-new")
        q.press_button(self.app, self.x, "Apply Universal Settings")
        q.wait_until(lambda: q.secret_lookup(UNIVERSAL) == "sk-new" or self.app.stderr(),
                     "the key in the new keyring")
        self.assertEqual(q.secret_lookup(UNIVERSAL), "sk-new", self.app.stderr())
        self.save_model("second")
        self.assertEqual(self.app.stderr(), b"")
        self.assertEqual(self.app.terminate(), 0)

    def test_input_while_the_keys_are_read_waits_for_them(self):
        # A keyring that doesn't answer keeps the start-up waiting for it; a
        # screen reader's click on "Settings" meanwhile draws the page once
        # the record is whole.
        keyring = q.name_owner_pid(q.SECRETS[0])
        os.kill(keyring, signal.SIGSTOP)
        self.addCleanup(os.kill, keyring, signal.SIGCONT)
        self.start(wait_bound=False)
        Atspi = q.atspi()
        q.press_button(self.app, self.x, "Settings")
        q.find_shown(self.app, self.x, "Model Name", (Atspi.Role.LABEL,))
        err = self.app.stderr()
        self.assertIn(b"(the keyring did not answer in time)", err)
        self.assertNotIn(b"json", err)
        self.assertEqual(err.count(b"Quillmint: "), 1, err)
        self.assertEqual(self.app.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
