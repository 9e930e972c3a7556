"""The window comes to the front above the others at every start, once the
window manager has it on screen, and stops being topmost soon after."""

import os
import signal
import threading
import time
import unittest

from Xlib import X, error as xerror

import quillmint_e2e as q

# How long the window manager is held up at each start: a busy one takes the
# window on only after the program has asked for it to be topmost.
WM_STALLS = [0.0, 0.3, 0.0, 0.6, 0.2]


def window_manager_pid():
    """This desktop's openbox: a child of scripts/with-desktop, our parent."""
    parent = os.getppid()
    with open(f"/proc/{parent}/task/{parent}/children") as f:
        for pid in f.read().split():
            try:
                with open(f"/proc/{pid}/comm") as c:
                    if c.read().strip() == "openbox":
                        return int(pid)
            except OSError:
                continue
    raise AssertionError("no window manager among the desktop's processes")


class MapAndStateRecorder:
    """Records, in the X server's order, when each new top-level is mapped
    and every value its _NET_WM_STATE takes afterwards."""

    def __init__(self):
        self.x = q.XSession()
        self.x.d.set_error_handler(lambda *args: None)  # short-lived windows
        self.events = {}  # window id -> [("map", t) | ("state", t, names)]
        self._lock = threading.Lock()
        self._stop = False
        self.x.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.d.sync()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _add(self, wid, entry):
        with self._lock:
            self.events.setdefault(wid, []).append(entry)

    def _run(self):
        d = self.x.d
        while not self._stop:
            if not d.pending_events():
                time.sleep(0.001)
                continue
            ev = d.next_event()
            try:
                if ev.type == X.CreateNotify:
                    ev.window.change_attributes(
                        event_mask=X.PropertyChangeMask | X.StructureNotifyMask,
                        onerror=lambda *args: None)
                    d.flush()
                elif ev.type == X.MapNotify and ev.event.id == ev.window.id:
                    self._add(ev.window.id, ("map", time.monotonic()))
                elif ev.type == X.PropertyNotify and ev.atom == self.x.NET_WM_STATE:
                    names = {self.x.atom_name(a) for a in self.x.net_wm_state(ev.window)}
                    self._add(ev.window.id, ("state", time.monotonic(), names))
            except xerror.XError:
                pass

    def of(self, wid):
        with self._lock:
            return list(self.events.get(wid, []))

    def close(self):
        self._stop = True
        self._thread.join(q.LIMIT)
        self.x.close()


class TopmostAtStart(unittest.TestCase):
    def test_every_start_is_topmost_once_mapped_then_not(self):
        wm = window_manager_pid()
        for start, stall in enumerate(WM_STALLS):
            with self.subTest(start=start, wm_stall=stall):
                sandbox = q.Sandbox()
                recorder = MapAndStateRecorder()
                x = q.XSession()
                if stall:
                    os.kill(wm, signal.SIGSTOP)
                app = q.App(sandbox)
                try:
                    if stall:
                        time.sleep(stall)
                        os.kill(wm, signal.SIGCONT)
                    win = x.wait_main_window(app, settled=False)

                    def mapped_at():
                        return next((e[1] for e in recorder.of(win.id) if e[0] == "map"), None)
                    mapped = q.wait_until(mapped_at, "the window's map")

                    def above_phase():
                        """(start, end) of the first topmost phase on screen."""
                        seen_map, began = False, None
                        for e in recorder.of(win.id):
                            seen_map = seen_map or e[0] == "map"
                            if not seen_map or e[0] != "state":
                                continue
                            if began is None and "_NET_WM_STATE_ABOVE" in e[2]:
                                began = e[1]
                            elif began is not None and "_NET_WM_STATE_ABOVE" not in e[2]:
                                return began, e[1]
                        return None
                    began, ended = q.wait_until(
                        above_phase, "a topmost phase of the mapped window that ends")
                    history = recorder.of(win.id)
                    # Topmost long enough to matter (asked for 100 ms), and
                    # cleared again well within a second of coming on screen.
                    self.assertGreaterEqual(ended - began, 0.05, history)
                    self.assertLess(ended - mapped, 1.0, history)
                    self.assertNotIn(x.ABOVE, x.net_wm_state(win), history)
                    self.assertTrue(app.alive(), app.stderr())
                finally:
                    os.kill(wm, signal.SIGCONT)
                    app.stop()
                    x.close()
                    recorder.close()
                    sandbox.cleanup()


if __name__ == "__main__":
    unittest.main()
