"""Page rebuilds under an accessibility client that never stops asking.

A screen reader walks the window's tree while the user works. Here a second
process walks the whole tree of the running app without pause (names, roles,
states, children, texts, actions), while this one drives the ordinary flows
over AT-SPI: a new verb, an edit, a delete, Reload YAML, the settings page and
its provider segments, back to the verbs page. Every flow rebuilds a page and
destroys the widgets the walker may be holding. The app must live through it;
run from the sanitizer build, a use of a destroyed widget fails the run."""

import os
import subprocess
import sys
import time
import unittest

import quillmint_e2e as q

STEPS = int(os.environ.get("QUILLMINT_ATSPI_STEPS", "500"))
VERB = {"name": "Upper", "hotkey": "ctrl+alt+1", "system": "You shout.", "user": "Shout: {{CLIP}}"}
NAME, HOTKEY = "Verb Name (e.g., Summarize)", "Hotkey (e.g., alt+1)"


def walk_forever(pid):
    """The walker's body: whole-tree walks, one after another, until killed."""
    Atspi = q.atspi()
    walks = 0

    def visit(o, depth):
        if o is None or depth > 40:
            return
        try:
            o.get_role()
            o.get_name()
            o.get_description()
            o.get_state_set()
            o.get_index_in_parent()
            if o.get_text_iface() is not None:
                Atspi.Text.get_text(o, 0, -1)
            if o.get_action_iface() is not None:
                for i in range(Atspi.Action.get_n_actions(o)):
                    Atspi.Action.get_action_name(o, i)
            if o.get_component_iface() is not None:
                o.get_extents(Atspi.CoordType.SCREEN)
            n = o.get_child_count()
        except Exception:
            return
        for i in range(n):
            try:
                child = o.get_child_at_index(i)
            except Exception:
                continue
            visit(child, depth + 1)
            try:
                child.clear_cache()
            except Exception:
                pass

    while True:
        app = q.app_accessible(pid)
        if app is not None:
            visit(app, 0)
            walks += 1
            if walks % 20 == 0:
                print(walks, flush=True)


class Driver:
    """The flows, over AT-SPI; each waits for the page it drew."""

    def __init__(self, app, x):
        self.app, self.x = app, x
        self.Atspi = q.atspi()
        self.count = 0
        self.acc = q.wait_until(lambda: q.app_accessible(app.pid), "the app on the accessibility bus")

    def frame(self, title):
        for i in range(self.acc.get_child_count()):
            f = self.acc.get_child_at_index(i)
            if f is not None and f.get_name() == title:
                return f
        return None

    def window(self, title):
        return q.wait_until(lambda: self.frame(title), f"the window {title!r}")

    def find(self, title, role, name):
        role = getattr(self.Atspi.Role, role)
        top = self.window(title)

        def match(o):
            return o.get_role() == role and o.get_name() == name and \
                o.get_state_set().contains(self.Atspi.StateType.SHOWING)
        return q.wait_until(lambda: q.find_accessible(top, match), f"{name!r} in {title!r}")

    def press(self, name, title="Quillmint"):
        button = self.find(title, "PUSH_BUTTON", name)
        button.get_action_iface().do_action(0)

    def shows(self, role, name, title="Quillmint"):
        self.find(title, role, name)

    def mint(self, title, fields):
        top = self.window(title)
        for caption, text in fields.items():
            box = q.wait_until(lambda: q.find_accessible(
                top, lambda o: o.get_name() == caption and o.get_editable_text_iface() is not None),
                f"the field {caption!r}")
            box.get_editable_text_iface().set_text_contents(text)
        self.press("Mint Verb", title)
        q.wait_until(lambda: self.frame(title) is None, f"{title!r} to close")

    def segment(self, name):
        """A provider segment takes a real click: its toggle action applies nothing."""
        Atspi = self.Atspi
        top = self.window("Quillmint")
        if not top.get_state_set().contains(Atspi.StateType.ACTIVE):
            win = self.x.wait_main_window(self.app, settled=False)
            subprocess.run(["xdotool", "windowactivate", "--sync", str(win.id)], timeout=q.LIMIT,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        target = q.wait_until(lambda: q.find_accessible(
            top, lambda o: o.get_name() == name and o.get_role() != Atspi.Role.LABEL
            and o.get_state_set().contains(Atspi.StateType.SHOWING)), f"the segment {name!r}")
        r = q.wait_until(lambda: (lambda e: e if e.width > 0 else None)(
            target.get_extents(Atspi.CoordType.SCREEN)), f"extents of {name!r}")
        Atspi.generate_mouse_event(r.x + r.width // 2, r.y + r.height // 2, "b1c")

    def round(self, n):
        """One pass through every flow, each a page rebuild or more."""
        name = f"Verb {n}"
        steps = [
            lambda: (self.press("+ New Verb"),
                     self.mint("Mint a Verb", {NAME: name, HOTKEY: f"ctrl+alt+f{1 + n % 9}"}),
                     self.shows("PUSH_BUTTON", f"Edit {name}")),
            lambda: (self.press(f"Edit {name}"),
                     self.mint(f"Editing {name}", {NAME: name + "b"}),
                     self.shows("PUSH_BUTTON", f"Edit {name}b")),
            lambda: (self.press(f"Del {name}b"),
                     q.wait_until(lambda: not q.find_accessible(self.window("Quillmint"), lambda o:
                                  o.get_name() == f"Edit {name}b"), "the row to go")),
            lambda: (self.press("Reload YAML"), self.shows("PUSH_BUTTON", "+ New Verb")),
            lambda: (self.press("Settings"), self.shows("LABEL", "Model Name")),
            lambda: (self.segment("local"), self.shows("LABEL", "Local Base URL (e.g. Ollama)")),
            lambda: (self.segment("universal"), self.shows("LABEL", "Custom Base URL")),
            lambda: (self.segment("openai"), self.shows("LABEL", "OpenAI API Key")),
            lambda: (self.press("Active Verbs"), self.shows("PUSH_BUTTON", "+ New Verb")),
        ]
        for step in steps:
            if self.count >= STEPS:
                return
            try:
                step()
            except AssertionError:
                if self.app.alive():
                    raise
                raise AssertionError(f"quillmint ended in step {self.count + 1} with status "
                                     f"{self.app.proc.returncode}: {self.app.stderr().decode(errors='replace')}")
            self.count += 1


class RebuildsUnderAReader(unittest.TestCase):
    def test_every_flow_survives_a_client_walking_the_tree(self):
        s = q.VerbSession([VERB])
        self.addCleanup(s.close)
        s.x.wait_main_window(s.app)
        s.expect_bound([VERB])
        walker = subprocess.Popen([sys.executable, __file__, "--walk", str(s.app.pid)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (walker.kill(), walker.wait()))
        started = time.monotonic()
        driver = Driver(s.app, s.x)
        n = 0
        while driver.count < STEPS:
            driver.round(n)
            n += 1
        elapsed = time.monotonic() - started
        walker.kill()
        walks = walker.communicate()[0].split()
        print(f"{driver.count} steps in {elapsed:.1f} s, {walks[-1] if walks else 0}+ walks",
              file=sys.stderr)
        self.assertTrue(walks, "the walker walked the tree while the flows ran")
        self.assertTrue(s.app.alive(), s.app.stderr())
        self.assertEqual(s.app.terminate(), 0, s.app.stderr())
        self.assertNotIn(b"ERROR: AddressSanitizer", s.app.stderr())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--walk":
        walk_forever(int(sys.argv[2]))
    else:
        unittest.main()
