"""Draws the README's pictures with the real binary, a fake chat server and a
few verbs: the verbs page (with a failed run and a refused hotkey among the
activity) and Save Mockup's picture of it, the verb editor, the tray icon while a run waits, the settings
page for each provider, and the verbs page at the window's smallest with a
long verb name. Not a test; run it as

  QUILLMINT_BIN=build/dist/quillmint scripts/with-desktop --tray --atspi -- \
      /usr/bin/python3 tests/e2e/readme_screenshots.py docs/screenshots
"""

import os
import shutil
import subprocess
import sys
import threading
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
LONG = {"name": "Rewrite this paragraph as a formal business email to a customer who complained",
        "hotkey": "ctrl+alt+e", "system": "You write formal business English.", "user": "{{CLIP}}"}

release = threading.Event()


def answer(req):
    if "expired" in req.user:
        return q.Refusal(401, "Incorrect API key provided: sk-...9xQ2. You can find your API key at "
                              "https://platform.openai.com/account/api-keys.")
    if "copy editor" in req.system:
        return "The meeting has been moved to Thursday at ten."
    return "- Sales rose 12 %\n- Costs held\n- Hiring resumes in May"


def hold(req):
    if "slow" in req.user:
        release.wait(30)


def pointer_away():
    subprocess.run(["xdotool", "mousemove", "1279", "1023"], check=True, timeout=q.LIMIT)


def snap(x, app, title, path):
    win = q.wait_until(lambda: (x.find_windows(title, app.pid) or [None])[0], title)
    pointer_away()  # so no button is drawn hovered
    time.sleep(0.5)  # let the last paint land
    subprocess.run(["import", "-window", str(win.id), path], check=True, timeout=q.LIMIT)


def run(s, hotkey, clip, wait_answer=True):
    before = len(s.server.seen())
    s.clipboard.set(clip)
    q.press(hotkey)
    s.server.wait_requests(before + 1)
    if wait_answer:
        q.wait_until(lambda: s.clipboard.get() != clip or s.server.sent() > before, "the answer")


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    # Another program holds ctrl+alt+k, so binding stops at that verb.
    holder = q.XSession()
    holder.grab_key("k", X.ControlMask | X.Mod1Mask)
    s = q.VerbSession(VERBS, answer=answer)
    s.server.hold = hold
    try:
        s.x.wait_main_window(s.app)
        s.expect_bound(VERBS[:2])
        run(s, "alt+1", "Quarterly report ...")
        run(s, "ctrl+shift+s", "the meeting have been move")
        run(s, "alt+1", "an expired key")
        time.sleep(0.5)
        q.click_in(s.app, s.x, "Quillmint", "Active Verbs")
        snap(s.x, s.app, "Quillmint", os.path.join(out_dir, "verbs-page.png"))
        # Save Mockup's own picture, frame and title bar included.
        mockup = os.path.join(s.sandbox.cwd, "assets", "gui_mockup.png")
        for folder in ("landing/assets", "assets"):
            os.makedirs(os.path.join(s.sandbox.cwd, folder))
        q.click_in(s.app, s.x, "Quillmint", "Save Mockup")
        q.wait_until(lambda: os.path.exists(mockup), "Save Mockup's picture")
        time.sleep(0.3)
        shutil.copyfile(mockup, os.path.join(out_dir, "gui-mockup.png"))

        # The tray while a run waits, its tooltip shown by the pointer.
        run(s, "alt+1", "a slow one", wait_answer=False)
        icon = q.wait_until(lambda: q.tray_icon_window(s.x), "the embedded icon")
        g = icon.get_geometry()
        at = icon.translate_coords(s.x.root, 0, 0)
        subprocess.run(["xdotool", "mousemove", str(-at.x + g.width // 2), str(-at.y + g.height // 2)],
                       check=True, timeout=q.LIMIT)
        time.sleep(2)  # the tooltip's own delay
        # The corner of the screen with the tray and the tooltip, at twice its size.
        tray = os.path.join(out_dir, "tray-busy.png")
        subprocess.run(["import", "-window", "root", "-crop", "340x68+940+0", "+repage", tray],
                       check=True, timeout=q.LIMIT)
        subprocess.run(["convert", tray, "-scale", "200%", tray], check=True, timeout=q.LIMIT)
        release.set()
        pointer_away()

        q.click_in(s.app, s.x, "Quillmint", "Edit Fix Grammar")
        snap(s.x, s.app, "Editing Fix Grammar", os.path.join(out_dir, "verb-editor.png"))
        win = q.wait_until(lambda: (s.x.find_windows("Editing Fix Grammar", s.app.pid) or [None])[0], "editor")
        s.x.request_close(win)

        # The settings page for each provider, start at login ticked.
        q.click_in(s.app, s.x, "Quillmint", "Settings")
        q.click_named(s.app, s.x, "Start Quillmint on Login")
        for provider in ("openai", "local", "universal"):
            q.click_named(s.app, s.x, provider, (q.atspi().Role.RADIO_BUTTON,))
            time.sleep(0.3)
            snap(s.x, s.app, "Quillmint", os.path.join(out_dir, f"settings-{provider}.png"))

        # The window at its smallest, with a name far too long for it.
        q.write_verbs(s.sandbox.data_dir, [LONG] + VERBS[:2])
        q.click_in(s.app, s.x, "Quillmint", "Reload YAML")
        time.sleep(0.3)
        main_window = s.x.wait_main_window(s.app)
        subprocess.run(["xdotool", "windowsize", str(main_window.id), "1", "1"], check=True, timeout=q.LIMIT)
        time.sleep(0.5)
        q.click_in(s.app, s.x, "Quillmint", "Active Verbs")
        snap(s.x, s.app, "Quillmint", os.path.join(out_dir, "verbs-page-narrow.png"))
    finally:
        release.set()
        s.close()
        holder.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/screenshots")
