"""Draws the README's pictures of the verbs page and the verb editor with the
real binary, a fake chat server and a few verbs. Not a test; run it as

  QUILLMINT_BIN=build/dist/quillmint scripts/with-desktop --atspi -- \
      /usr/bin/python3 tests/e2e/readme_screenshots.py docs/screenshots
"""

import os
import subprocess
import sys
import time

from Xlib import X

import quillmint_e2e as q

VERBS = [
    {"name": "Summarize", "hotkey": "alt+1", "system": "You summarise in three bullet points.",
     "user": "Summarise this:\n\n{{CLIP}}"},
    {"name": "Fix Grammar", "hotkey": "ctrl+shift+s", "system": "You are a careful copy editor.",
     "user": "Fix the grammar, keep the tone:\n\n{{CLIP}}"},
    {"name": "Translate to French", "hotkey": "ctrl+alt+k", "system": "You translate into French.",
     "user": "{{CLIP}}"},
    {"name": "Explain Code", "hotkey": "alt+4", "system": "You explain code to a beginner.",
     "user": "Explain:\n{{CLIP}}"},
]


def answer(req):
    if "copy editor" in req.system:
        return "The meeting has been moved to Thursday at ten."
    return "- Sales rose 12 %\n- Costs held\n- Hiring resumes in May"


def snap(x, app, title, path):
    win = q.wait_until(lambda: (x.find_windows(title, app.pid) or [None])[0], title)
    # The pointer off the window, so no button is drawn hovered.
    subprocess.run(["xdotool", "mousemove", "1279", "1023"], check=True, timeout=q.LIMIT)
    time.sleep(0.5)  # let the last paint land
    subprocess.run(["import", "-window", str(win.id), path], check=True, timeout=q.LIMIT)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    # Another program holds ctrl+alt+k, so binding stops at that verb.
    holder = q.XSession()
    holder.grab_key("k", X.ControlMask | X.Mod1Mask)
    s = q.VerbSession(VERBS, answer=answer)
    try:
        s.x.wait_main_window(s.app)
        s.expect_bound(VERBS[:2])
        for hotkey, clip in [("alt+1", "Quarterly report ..."), ("ctrl+shift+s", "the meeting have been move")]:
            before = len(s.server.seen())
            s.clipboard.set(clip)
            q.press(hotkey)
            s.server.wait_requests(before + 1)
            q.wait_until(lambda: s.clipboard.get() != clip, "the answer")
        q.click_in(s.app, s.x, "Quillmint", "Reload YAML")
        time.sleep(0.3)
        q.click_in(s.app, s.x, "Quillmint", "Active Verbs")
        snap(s.x, s.app, "Quillmint", os.path.join(out_dir, "verbs-page.png"))
        q.click_in(s.app, s.x, "Quillmint", "Edit Fix Grammar")
        snap(s.x, s.app, "Editing Fix Grammar", os.path.join(out_dir, "verb-editor.png"))
    finally:
        s.close()
        holder.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/screenshots")
