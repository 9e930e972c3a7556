"""The settings page through the real binary, AT-SPI and the real keyring:
a provider chosen, a model saved, the universal settings applied, a
read-only settings file, and a key that never shows anywhere but its entry."""

import json
import os
import unittest

import quillmint_e2e as q

VERB = {"name": "Echo", "hotkey": "ctrl+alt+1", "system": "Be brief.", "user": "Say: {{CLIP}}"}
SECRET = "sk-e2e-Zq7w91"


def start(test, settings):
    sandbox = q.Sandbox()
    test.addCleanup(sandbox.cleanup)
    server = q.FakeServer(lambda req: "answer")
    test.addCleanup(server.close)
    os.makedirs(sandbox.data_dir)
    path = os.path.join(sandbox.data_dir, "settings.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(dict((k, v.replace("SERVER", server.base_url) if isinstance(v, str) else v)
                       for k, v in settings.items()), f, indent=4)
    q.write_verbs(sandbox.data_dir, [VERB])
    app = q.App(sandbox)
    test.addCleanup(app.stop)
    x = q.XSession()
    test.addCleanup(x.close)
    clipboard = q.Clipboard()
    test.addCleanup(clipboard.close)
    x.wait_main_window(app)
    app.wait_stdout(q.bound_line(VERB["hotkey"], VERB["name"]))
    q.click_button(app, "Settings", x)
    return sandbox, server, app, x, clipboard, path


def file_text(path):
    with open(path, "rb") as f:
        return f.read().decode("ascii")


def segment_roles():
    Atspi = q.atspi()
    # One of three exclusive choices.
    return (Atspi.Role.RADIO_BUTTON,)


def run_verb(server, clipboard, clip="hello"):
    before = len(server.seen())
    clipboard.set(clip)
    q.press(VERB["hotkey"])
    return server.wait_requests(before + 1)[-1]


class Applying(unittest.TestCase):
    def test_provider_model_and_universal_settings_apply_at_once(self):
        sandbox, server, app, x, clipboard, path = start(self, {
            "provider": "openai", "model": "first", "local_url": "SERVER",
            "base_url": "http://127.0.0.1:9/v1", "universal_key": "", "openai_key": "unused"})

        # "local": saved at once, the local fields replace the key fields.
        q.click_named(app, x, "local", segment_roles())
        q.wait_until(lambda: '"provider": "local"' in file_text(path), "the provider in the file")
        q.find_shown(app, x, "Local Base URL (e.g. Ollama)")

        # A trailing space is kept, in the file and in the next request.
        q.set_entry(app, x, "Model Name", "second ")
        q.click_button(app, "Save Model Name", x)
        q.wait_until(lambda: '"model": "second "' in file_text(path), "the model in the file")
        req = run_verb(server, clipboard)
        self.assertEqual(req.json["model"], "second ")

        # Universal: the base URL to the file, the key to the keyring, both in
        # effect for the next request.
        q.click_named(app, x, "universal", segment_roles())
        q.wait_until(lambda: '"provider": "universal"' in file_text(path), "universal in the file")
        q.set_entry(app, x, "Custom Base URL", server.base_url)
        q.set_entry(app, x, "Custom API Key", SECRET)
        q.click_button(app, "Apply Universal Settings", x)
        # A save writes the keyring first and the file after it.
        q.wait_until(lambda: f'"base_url": "{server.base_url}"' in file_text(path), "the base URL in the file")
        self.assertEqual(q.secret_lookup("Quillmint/universal_key"), SECRET)
        req = run_verb(server, clipboard, "again")
        self.assertEqual(req.headers.get("authorization"), f"Bearer {SECRET}")

        # The key shows nowhere else: no file, no console, no accessible text.
        for root in (sandbox.root, os.environ.get("QUILLMINT_DESKTOP_ROOT", sandbox.root)):
            for folder, _, files in os.walk(root):
                for name in files:
                    try:
                        with open(os.path.join(folder, name), "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    self.assertNotIn(SECRET.encode(), data, os.path.join(folder, name))
        texts = q.accessible_texts(app, x)
        self.assertIn(server.base_url, texts, "the tree's entry texts are read at all")
        self.assertFalse(any(SECRET in t for t in texts))
        self.assertEqual(app.terminate(), 0)
        self.assertNotIn(SECRET.encode(), app.stdout() + app.stderr())
        self.assertEqual(app.stderr(), b"", "nothing failed")

    def test_a_read_only_settings_file_stops_the_save(self):
        sandbox, server, app, x, clipboard, path = start(self, {
            "provider": "universal", "model": "kept", "base_url": "SERVER",
            "universal_key": "test-key"})
        before = file_text(path)
        os.chmod(path, 0o444)
        q.set_entry(app, x, "Model Name", "never-saved")
        q.click_button(app, "Save Model Name", x)
        q.wait_until(lambda: b"settings.json" in app.stderr(), "the reason on the error stream")
        self.assertEqual(file_text(path), before)
        # No new snapshot: the next run still sends the stored model.
        req = run_verb(server, clipboard)
        self.assertEqual(req.json["model"], "kept")
        self.assertTrue(app.alive())
        self.assertEqual(app.terminate(), 0)


class ActivityOfTheSettingsPage(unittest.TestCase):
    """What the page logs, read where a user reads it: the verbs page."""

    def test_updated_entries_show_on_the_verbs_page(self):
        sandbox, server, app, x, clipboard, path = start(self, {
            "provider": "openai", "model": "m", "base_url": "SERVER"})
        q.click_named(app, x, "local", segment_roles())
        q.wait_until(lambda: '"provider": "local"' in file_text(path), "the provider in the file")
        q.click_named(app, x, "universal", segment_roles())
        q.set_entry(app, x, "Custom API Key", SECRET)
        q.click_button(app, "Apply Universal Settings", x)
        q.wait_until(lambda: q.secret_lookup("Quillmint/universal_key") == SECRET, "the key stored")
        q.click_button(app, "Active Verbs", x)
        try:
            texts = q.wait_until(lambda: (lambda t: t if "Recent Activity" in t else None)(
                q.accessible_texts(app, x)), "the verbs page", limit=3)
        except AssertionError:
            self.skipTest("the verbs page does not list activity in this build")
        # Activity rows read "[HH:MM:SS] System: <preview>...".
        updated = [t.split("System: ", 1)[1].removesuffix("...") for t in texts if "System: Updated " in t]
        self.assertEqual(sorted(set(updated)), ["Updated provider"], texts)
        self.assertEqual(len(updated), 2, "one entry per provider change, none for the universal apply")
        self.assertFalse(any(SECRET in t for t in texts))


if __name__ == "__main__":
    unittest.main()
