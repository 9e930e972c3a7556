"""Failures reach a user who never looks at the window: through the real
binary, a notification service of the test's own on the desktop's private
bus (it records what it is sent), and the tray's tooltip, read from the
StatusNotifierItem."""

import os
import re
import stat
import unittest

from Xlib import X

import quillmint_e2e as q

FAIL = {"name": "Fail", "hotkey": "ctrl+alt+1", "system": "s", "user": "{{CLIP}}"}
OTHER = {"name": "Other", "hotkey": "ctrl+alt+2", "system": "s", "user": "{{CLIP}}"}
REASON = "Incorrect API key provided: the key you gave is not one we know, see your account page."


def refuse(req):
    return q.Refusal(401, REASON)


class RunFailures(unittest.TestCase):
    def start(self, service=None, verbs=(FAIL, OTHER), answer=refuse):
        self.watcher = q.Watcher()
        self.addCleanup(self.watcher.close)
        if service:
            self.addCleanup(service.close)
        self.s = q.VerbSession(list(verbs), answer=answer)
        self.addCleanup(self.s.close)
        self.s.x.wait_main_window(self.s.app)
        self.s.expect_bound(list(verbs))
        sender, service_name = q.wait_until(lambda: self.watcher.items_of(self.s.app.pid) and
                                            self.watcher.items_of(self.s.app.pid)[0], "the tray icon")
        self.item = q.StatusItem(sender, service_name)

    def fail(self, verb):
        before = len(self.s.server.seen())
        self.s.clipboard.set("text for " + verb["name"])
        q.press(verb["hotkey"])
        self.s.server.wait_requests(before + 1)

    def tooltip_says(self, pattern):
        return q.wait_until(lambda: re.fullmatch(pattern, self.item.tooltip(), re.S),
                            f"the tooltip to match {pattern!r} (it says {self.item.tooltip()!r})")

    def test_a_failed_run_is_notified_in_full_and_a_newer_one_takes_its_place(self):
        # The service answers the first message only later: a failure that
        # comes meanwhile must still replace it, not stack beside it.
        service = q.NotificationService(hold=True)
        self.start(service)
        self.fail(FAIL)
        first = service.wait_messages(1)[0]
        self.assertEqual((first.app_name, first.replaces_id, first.summary, first.body),
                         ("Quillmint", 0, "Fail failed", "401 " + REASON))
        self.assertEqual(first.actions, [], "no buttons: nothing that waits for an answer")
        self.tooltip_says(r"Quillmint\nFail failed: 401 Incorrect API key provided.*")

        self.fail(OTHER)
        self.tooltip_says(r"Quillmint\nOther failed: 401 .*")
        self.assertEqual(len(service.messages()), 1, "the second waits for the first one's id")
        service.release()
        second = service.wait_messages(2)[1]
        self.assertEqual((second.replaces_id, second.summary, second.body),
                         (first.id, "Other failed", "401 " + REASON))

        self.fail(FAIL)
        third = service.wait_messages(3)[2]
        self.assertEqual(third.replaces_id, first.id)
        self.assertEqual({m.id for m in service.messages()}, {first.id}, "one message, replaced")
        self.assertEqual(self.s.app.stderr(), b"")

    def test_a_reason_is_shown_as_it_reads_where_the_service_reads_markup(self):
        service = q.NotificationService(capabilities=("body", "body-markup"))
        self.start(service, answer=lambda req: q.Refusal(500, "<html>Bad & gone</html>"))
        self.fail(FAIL)
        self.assertEqual(service.wait_messages(1)[0].body, "500 &lt;html&gt;Bad &amp; gone&lt;/html&gt;")

    def test_without_a_notification_service_the_tooltip_still_tells(self):
        self.start(answer=lambda req: refuse(req) if req.user.startswith("text for Fail") else "fine")
        self.fail(FAIL)
        self.tooltip_says(r"Quillmint\nFail failed: 401 Incorrect API key provided.*")
        # Nothing waited on the missing service: the next run goes as ever.
        self.s.clipboard.set("then")
        q.press(OTHER["hotkey"])
        q.wait_until(lambda: self.s.clipboard.get() == "fine", "the next answer")
        self.tooltip_says(r"Quillmint\nOther done \d\d:\d\d")
        self.assertTrue(self.s.app.alive())
        self.assertEqual(self.s.app.stderr(), b"")


def failure_rows(app, x):
    """(text, description) of every activity row marked as a failure, top first:
    the mark is a label named "Error" just before the row's text."""
    Atspi = q.atspi()
    top = q.app_frame(app, x)
    rows = []

    def walk(o, depth=0):
        if o is None or depth > 40:
            return
        try:
            n = o.get_child_count()
            kids = [o.get_child_at_index(i) for i in range(n)]
        except Exception:
            return
        for i, kid in enumerate(kids):
            try:
                if kid.get_role() == Atspi.Role.LABEL and kid.get_name() == "Error" and i + 1 < n:
                    text = kids[i + 1]
                    rows.append((text.get_name(), text.get_description()))
                    continue
            except Exception:
                continue
            walk(kid, depth + 1)
    walk(top)
    return rows


class SilentFailures(unittest.TestCase):
    """What used to reach the error stream alone: a "System" entry marked as
    a failure, with its reason first, and the same reason as a notification."""

    def setUp(self):
        self.service = q.NotificationService()
        self.addCleanup(self.service.close)

    def test_the_program_s_own_failures_are_entries_and_notifications(self):
        holder = q.XSession()
        self.addCleanup(holder.close)
        holder.grab_key("2", X.ControlMask | X.Mod1Mask)
        taken = {"name": "Taken", "hotkey": "ctrl+alt+2", "system": "t", "user": "{{CLIP}}"}
        after = {"name": "After", "hotkey": "ctrl+alt+3", "system": "a", "user": "{{CLIP}}"}
        s = q.VerbSession([FAIL, taken, after])
        self.addCleanup(s.close)
        s.x.wait_main_window(s.app)
        s.expect_bound([FAIL])
        service = self.service
        unbound = service.wait_messages(1)[0]
        self.assertEqual((unbound.summary, unbound.body),
                         ("Hotkeys not bound", 'The hotkey "ctrl+alt+2" is already taken by another program. '
                                               "Not bound: Taken, After."))

        # A verbs file that does not parse: where, and that the verbs stay.
        path = os.path.join(s.sandbox.data_dir, "verbs.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("verbs:\n  - name: a\n   hotkey: b\n")
        q.click_button(s.app, "Reload YAML", s.x)
        broken = service.wait_messages(2)[1]
        self.assertEqual(broken.summary, "Verbs file not read")
        self.assertTrue(broken.body.startswith(
            "verbs.yaml: line 3, column 4: did not find expected '-' indicator"), broken.body)
        self.assertIn(path, broken.body)
        # Its entry comes before the reload's own, which stays.
        q.click_button(s.app, "Active Verbs", s.x)
        labels = q.wait_until(lambda: (lambda t: t if any("Configuration reloaded." in x for x in t) else None)(
            q.label_texts(s.app, s.x)), "the reload's entry")
        entries = [t for t in labels if t.startswith("[")]
        self.assertRegex(entries[0], r"^\[\d\d:\d\d:\d\d\] System: Configuration reloaded\.\.\.\.$")
        self.assertRegex(entries[1], r"^\[\d\d:\d\d:\d\d\] System: ERROR: verbs\.yaml: line 3, column 4")
        rows = failure_rows(s.app, s.x)
        self.assertEqual([d for _, d in rows], ["ERROR: " + broken.body, "ERROR: " + unbound.body])

        # A key the secret store refuses, and a settings file that can't be written.
        q.lock_keyring()
        self.addCleanup(q.unlock_keyring)
        q.click_button(s.app, "Settings", s.x)
        q.set_entry(s.app, s.x, "Custom API Key", "sk-new-key")
        q.press_button(s.app, s.x, "Apply Universal Settings")
        refused = service.wait_messages(3)[-1]
        self.assertEqual(refused.summary, "Key not saved")
        self.assertRegex(refused.body, r"^The secret store refused to save Quillmint/\w+_key: .*locked")
        self.assertNotIn("sk-new-key", refused.body)
        settings = os.path.join(s.sandbox.data_dir, "settings.json")
        os.chmod(settings, stat.S_IRUSR)
        self.addCleanup(os.chmod, settings, stat.S_IRUSR | stat.S_IWUSR)
        q.unlock_keyring()
        q.press_button(s.app, s.x, "Save Model Name")
        unsaved = service.wait_messages(4)[-1]
        self.assertEqual((unsaved.summary, unsaved.body),
                         ("Settings not saved", f"Cannot write {settings}: Permission denied"))
        # The error stream keeps its lines.
        q.wait_until(lambda: b"Permission denied" in s.app.stderr(), "the failure on the error stream")
        self.assertEqual(len({m.id for m in service.messages()}), 1, "each took the place of the one before")


if __name__ == "__main__":
    unittest.main()
