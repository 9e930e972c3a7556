"""Helpers for driving the real quillmint binary from outside.

Every test runs inside scripts/with-desktop, so DISPLAY, the session bus and
(on request) the tray host and the AT-SPI bus belong to this test alone. What
lives here: starting the binary in a sandbox of its own, finding and poking
its window over X, pressing keys, owning and reading the clipboard, a fake
chat-completions server, and the fixtures the app reads at start.
"""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from Xlib import X, Xatom, Xutil, display as xdisplay, error as xerror
from Xlib.protocol import event as xevent

BIN = os.environ.get("QUILLMINT_BIN", "")
SOURCE_DIR = os.environ.get("QUILLMINT_SOURCE_DIR", "")
DIST_DIR = os.path.dirname(BIN)

LIMIT = 10.0  # generous upper bound for anything we wait on


def wait_until(predicate, what, limit=LIMIT, interval=0.01):
    """Polls predicate until it returns something truthy and returns that."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {limit:g}s waiting for {what}")
        time.sleep(interval)


def own_threads(pid):
    """The ids of the threads of process `pid` that carry its own name: the
    program's own threads, a verb run's worker among them (the toolkit's and
    GLib's threads have names of their own)."""
    own, found = None, set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        if tid == str(pid):
            own = name
        found.add((tid, name))
    return {tid for tid, name in found if name == own}


def wait_runs_ended(app, before):
    """Waits until every thread of the program's own that was not there in
    `before` (own_threads) has ended: every verb run started since is over."""
    wait_until(lambda: own_threads(app.pid) <= before, "the runs under way to end")


def bound_line(hotkey, name):
    """The console line the app prints for one bound verb."""
    return f"\u2022 Bound {hotkey:>9} \u2192 {name}\n".encode("utf-8")


# --------------------------------------------------------------------------
# Fixtures written before start


def yaml_quote(text):
    # A JSON string is a valid YAML double-quoted scalar.
    return json.dumps(text, ensure_ascii=False)


def verbs_yaml(verbs):
    """verbs: a list of dicts (written in their own key order)."""
    lines = ["verbs:"]
    for verb in verbs:
        first = True
        for key, value in verb.items():
            lines.append(f"{'- ' if first else '  '}{key}: {yaml_quote(value)}")
            first = False
    return "\n".join(lines) + "\n"


def write_verbs(data_dir, verbs):
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, "verbs.yaml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(verbs_yaml(verbs))
    return path


def write_settings(data_dir, server):
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, "settings.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"provider": "universal", "base_url": server.base_url,
                   "universal_key": "test-key", "model": "test-model"}, f, indent=4)
    return path


# --------------------------------------------------------------------------
# The binary


class Sandbox:
    """A throwaway home, application-data folder and working directory."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qm-e2e-")
        self.home = os.path.join(self.root, "home")
        self.appdata = os.path.join(self.root, "appdata")
        self.cwd = os.path.join(self.root, "cwd")
        for d in (self.home, self.appdata, self.cwd):
            os.makedirs(d)
        self.data_dir = os.path.join(self.appdata, "Quillmint")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class _Pipe:
    def __init__(self, stream):
        self._data = bytearray()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            with self._lock:
                self._data += chunk
        stream.close()

    def data(self):
        with self._lock:
            return bytes(self._data)

    def join(self):
        self._thread.join(LIMIT)


class App:
    """One running quillmint process.

    env: changes to the inherited environment; a value of None removes the
    variable. By default HOME, APPDATA and the working directory are the
    sandbox's. binary: the program to start, by default QUILLMINT_BIN.
    """

    def __init__(self, sandbox, env=None, cwd=None, binary=None):
        binary = binary or BIN
        if not binary or not os.access(binary, os.X_OK):
            raise AssertionError(f"not an executable: {binary!r}")
        full_env = dict(os.environ)
        full_env.update(HOME=sandbox.home, APPDATA=sandbox.appdata)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        self.sandbox = sandbox
        self.proc = subprocess.Popen([binary], cwd=cwd or sandbox.cwd, env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self._out = _Pipe(self.proc.stdout)
        self._err = _Pipe(self.proc.stderr)

    def stdout(self):
        return self._out.data()

    def stderr(self):
        return self._err.data()

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, limit=LIMIT):
        try:
            status = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"quillmint did not exit within {limit:g}s; "
                                 f"stderr: {self.stderr()!r}")
        self._out.join()
        self._err.join()
        return status

    def wait_stdout(self, expected, limit=LIMIT):
        """Waits until stdout is exactly `expected` (bytes)."""
        try:
            wait_until(lambda: self.stdout() == expected, "the console lines", limit)
        except AssertionError:
            raise AssertionError(f"stdout is {self.stdout()!r}, expected {expected!r}; "
                                 f"stderr: {self.stderr()!r}")

    def terminate(self):
        """SIGTERM, then the exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def stop(self):
        """Teardown: ends the process whatever state it is in."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.join()
        self._err.join()


# --------------------------------------------------------------------------
# X: windows


class XSession:
    """One X connection of the test process."""

    WITHDRAWN, NORMAL, ICONIC = 0, 1, 3

    def __init__(self):
        self.d = xdisplay.Display()
        self.root = self.d.screen().root
        a = self.d.intern_atom
        self.WM_STATE = a("WM_STATE")
        self.NET_WM_NAME = a("_NET_WM_NAME")
        self.NET_WM_PID = a("_NET_WM_PID")
        self.NET_WM_STATE = a("_NET_WM_STATE")
        self.UTF8_STRING = a("UTF8_STRING")
        self.NET_CLOSE_WINDOW = a("_NET_CLOSE_WINDOW")
        self.ABOVE = a("_NET_WM_STATE_ABOVE")
        self.HIDDEN = a("_NET_WM_STATE_HIDDEN")

    def close(self):
        self.d.close()

    def atom_name(self, atom):
        return self.d.get_atom_name(atom)

    def _prop(self, win, atom, type_=X.AnyPropertyType):
        try:
            p = win.get_full_property(atom, type_)
        except xerror.XError:
            return None
        return p

    def window(self, wid):
        return self.d.create_resource_object("window", wid)

    def title(self, win):
        p = self._prop(win, self.NET_WM_NAME, self.UTF8_STRING)
        if p is not None:
            v = p.value
            return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
        p = self._prop(win, Xatom.WM_NAME)
        if p is not None:
            v = p.value
            return v.decode("latin-1") if isinstance(v, bytes) else str(v)
        return None

    def wm_state(self, win):
        """ICCCM WM_STATE (0 withdrawn, 1 normal, 3 iconic), or None without one."""
        p = self._prop(win, self.WM_STATE, self.WM_STATE)
        if p is None or len(p.value) == 0:
            return None
        return int(p.value[0])

    def net_wm_state(self, win):
        p = self._prop(win, self.NET_WM_STATE, Xatom.ATOM)
        return set(p.value) if p is not None else set()

    def pid_of(self, win):
        p = self._prop(win, self.NET_WM_PID, Xatom.CARDINAL)
        return int(p.value[0]) if p is not None and len(p.value) else None

    def mapped(self, win):
        try:
            return win.get_attributes().map_state == X.IsViewable
        except xerror.XError:
            return False

    def app_round_trip(self, win):
        """Returns once the program that owns `win` has handled every X event
        it got before the call and what those posted to its own loop: it
        answers a _NET_WM_PING as it handles it, and the second ping here is
        sent only after the first one's answer, one turn of its loop later."""
        d = xdisplay.Display()
        try:
            root = d.screen().root
            # The toolkit answers to the root with StructureNotify and
            # SubstructureRedirect; only the window manager may take the latter.
            root.change_attributes(event_mask=X.StructureNotifyMask)
            protocols, ping = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("_NET_WM_PING")
            target = d.create_resource_object("window", win.id)
            for stamp in (1, 2):
                target.send_event(xevent.ClientMessage(window=target, client_type=protocols,
                                                       data=(32, [ping, stamp, win.id, 0, 0])))
                d.flush()

                def answered():
                    while d.pending_events():
                        ev = d.next_event()
                        if ev.type == X.ClientMessage and ev.client_type == protocols \
                                and list(ev.data[1][:2]) == [ping, stamp]:
                            return True
                    return False
                wait_until(answered, "the program to answer a ping")
        finally:
            d.close()

    def wm_round_trip(self):
        """Returns once the window manager has handled every map request the
        X server had for it before the call: it maps a window of the test's
        own, which reaches the manager after them, and waits until that one
        is viewable. The window takes no focus and is destroyed again."""
        w = self.root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        w.set_wm_name("quillmint-test-probe")
        w.set_wm_hints(flags=Xutil.InputHint, input=0)
        w.map()
        self.d.flush()
        try:
            wait_until(lambda: self.mapped(w), "the window manager to map a window")
        finally:
            w.destroy()
            self.d.sync()

    def _all_windows(self):
        stack = [self.root]
        while stack:
            w = stack.pop()
            try:
                children = w.query_tree().children
            except xerror.XError:
                continue
            for c in children:
                yield c
                stack.append(c)

    def find_windows(self, title="Quillmint", pid=None, viewable=True):
        """Client windows with WM_STATE titled exactly `title`.

        WM_STATE is what sets a managed top-level apart from the tray icon's
        embedded window, which carries the same name.
        """
        found = []
        for w in self._all_windows():
            try:
                if self.wm_state(w) is None or self.title(w) != title:
                    continue
                if pid is not None and self.pid_of(w) not in (None, pid):
                    continue
                if viewable and not self.mapped(w):
                    continue
            except xerror.XError:
                continue
            found.append(w)
        return found

    def wait_main_window(self, app=None, title="Quillmint", settled=True):
        """The app's one viewable top-level window.

        settled: also wait until it is no longer topmost. The toolkit may
        replace the native window when the flag changes, so a window found
        during the topmost phase can be gone a moment later.
        """
        pid = app.pid if app else None

        def look():
            if app is not None and not app.alive():
                raise AssertionError(f"quillmint exited with {app.proc.returncode}; "
                                     f"stderr: {app.stderr()!r}")
            found = self.find_windows(title, pid)
            if len(found) != 1:
                return None
            if settled and self.ABOVE in self.net_wm_state(found[0]):
                return None
            return found[0]
        what = f"one viewable top-level titled {title!r}" + (" that is not topmost" if settled else "")
        return wait_until(look, what)

    def active_window(self):
        p = self._prop(self.root, self.d.intern_atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW)
        return int(p.value[0]) if p is not None and len(p.value) else None

    def client_size(self, win):
        g = win.get_geometry()
        return g.width, g.height

    def request_close(self, win):
        """What the title bar's close button does: asks the window manager,
        which sends WM_DELETE_WINDOW to the client."""
        ev = xevent.ClientMessage(window=win, client_type=self.NET_CLOSE_WINDOW,
                                  data=(32, [X.CurrentTime, 2, 0, 0, 0]))
        self.root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.d.flush()

    # Key grabs held by the test process itself, to make a hotkey unavailable.

    def grab_key(self, keysym_name, modifiers):
        from Xlib import XK
        code = self.d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
        numlock = self._numlock_mask()
        failures = []

        def on_error(err, *args):
            failures.append(err)
        for extra in (0, X.LockMask, numlock, X.LockMask | numlock):
            self.root.grab_key(code, modifiers | extra, False, X.GrabModeAsync,
                               X.GrabModeAsync, onerror=on_error)
        self.d.sync()
        if failures:
            raise AssertionError(f"could not grab {keysym_name}: {failures}")

    def _numlock_mask(self):
        from Xlib import XK
        numlock = self.d.keysym_to_keycode(XK.string_to_keysym("Num_Lock"))
        for i, codes in enumerate(self.d.get_modifier_mapping()):
            if numlock and numlock in codes:
                return 1 << i
        return X.Mod2Mask

    def tray_icon_docked(self, title="Quillmint"):
        """An embedded icon: mapped, named like the app, and no WM_STATE."""
        return any(self.wm_state(w) is None and self.title(w) == title and self.mapped(w)
                   for w in self._all_windows())

    def tray_available(self):
        sel = self.d.intern_atom(f"_NET_SYSTEM_TRAY_S{self.d.get_default_screen()}")
        return self.d.get_selection_owner(sel) != X.NONE


class StateRecorder:
    """Records every _NET_WM_STATE value of top-level windows created while it runs.

    Started before the app, it sees the window from its creation on, so a
    state that lasts only a few milliseconds is still caught.
    """

    def __init__(self):
        self.x = XSession()
        # Windows of short-lived clients (xclip, xdotool) vanish before we
        # select on them; those errors are expected and harmless.
        self.x.d.set_error_handler(lambda *args: None)
        self.history = {}  # window id -> [(title, set of atom names), ...]
        self._lock = threading.Lock()
        self._stop = False
        self.x.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.d.sync()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _record(self, win):
        try:
            names = {self.x.atom_name(a) for a in self.x.net_wm_state(win)}
            title = self.x.title(win)
        except xerror.XError:
            return
        with self._lock:
            self.history.setdefault(win.id, []).append((title, names))

    def _run(self):
        d = self.x.d
        while not self._stop:
            if not d.pending_events():
                time.sleep(0.002)
                continue
            ev = d.next_event()
            try:
                if ev.type == X.CreateNotify:
                    ev.window.change_attributes(event_mask=X.PropertyChangeMask,
                                                onerror=lambda *args: None)
                    d.flush()
                    self._record(ev.window)
                elif ev.type == X.PropertyNotify and ev.atom == self.x.NET_WM_STATE:
                    self._record(ev.window)
            except xerror.XError:
                pass

    def states_titled(self, title):
        """Every recorded state of every window that carried `title`."""
        with self._lock:
            return [names for entries in self.history.values()
                    for t, names in entries if t == title]

    def close(self):
        self._stop = True
        self._thread.join(LIMIT)
        self.x.close()


def press(combo):
    """A real key press through XTest, which global grabs see.

    combo: hotkey texts as the verbs file writes them, separated by spaces.
    """
    # Keysym names are case-sensitive: the app's "f12" is X's "F12".
    keys = [re.sub(r"(?<![a-z])f(\d+)$", r"F\1", k) for k in combo.split()]
    subprocess.run(["xdotool", "key", "--delay", "0", *keys], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT)


# --------------------------------------------------------------------------
# Clipboard


class Clipboard:
    """Sets the clipboard through xclip, which stays running as its owner."""

    def __init__(self):
        self._owners = []

    def set(self, text):
        # -quiet keeps xclip in the foreground, so the process we hold is the
        # owner itself and killing it really empties the clipboard.
        p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                             stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(text.encode("utf-8"))
        p.stdin.close()
        self._owners.append(p)
        wait_until(lambda: self.get() == text, f"the clipboard to read {text!r}")

    def clear(self):
        """Leaves the clipboard with no owner at all, whoever held it."""
        self.set("\u2063placeholder")  # takes it over from any other owner (the app)
        self.close()
        wait_until(lambda: self.get() is None, "the clipboard to be empty")

    @staticmethod
    def get():
        """The clipboard text, or None when nobody offers text."""
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=LIMIT)
        if r.returncode != 0:
            return None
        return r.stdout.decode("utf-8", "replace")

    def close(self):
        for p in self._owners:
            if p.poll() is None:
                p.kill()
            p.wait()
        self._owners = []


# --------------------------------------------------------------------------
# Fake chat-completions server


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # lower-case names
        self.raw = body
        try:
            self.json = json.loads(body)
        except ValueError:
            self.json = None

    @property
    def system(self):
        return self.json["messages"][0]["content"]

    @property
    def user(self):
        return self.json["messages"][1]["content"]

    def __repr__(self):
        return f"<{self.method} {self.path} {self.raw[:200]!r}>"


class Refusal:
    """What answer() returns for the server to refuse, OpenAI-style."""

    def __init__(self, status, message):
        self.status = status
        self.message = message


class FakeServer:
    """An OpenAI-compatible chat-completions endpoint on loopback.

    answer(request) -> the content of the reply, or a Refusal; hold(request)
    runs before the reply is sent, on the request's own thread (for overlap
    tests).
    """

    def __init__(self, answer=None):
        self.answer = answer or (lambda req: "ok")
        self.hold = None
        self.requests = []
        self.replies_sent = 0
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                req = Request("POST", self.path,
                              {k.lower(): v for k, v in self.headers.items()}, body)
                with server._lock:
                    server.requests.append(req)
                if server.hold:
                    server.hold(req)
                content = server.answer(req)
                status = 200
                if isinstance(content, Refusal):
                    status = content.status
                    reply = json.dumps({"error": {"message": content.message}}).encode()
                else:
                    reply = json.dumps({
                        "id": "chatcmpl-test", "object": "chat.completion", "created": 0,
                        "model": "test-model",
                        "choices": [{"index": 0, "finish_reason": "stop",
                                     "message": {"role": "assistant", "content": content}}],
                    }).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
                self.wfile.flush()
                with server._lock:
                    server.replies_sent += 1

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def seen(self):
        with self._lock:
            return list(self.requests)

    def sent(self):
        """How many replies have gone out in full."""
        with self._lock:
            return self.replies_sent

    def wait_requests(self, count):
        """Waits until `count` requests have arrived in total, returns them all."""
        try:
            return wait_until(lambda: len(self.seen()) >= count and self.seen(),
                              f"{count} request(s)")
        except AssertionError:
            raise AssertionError(f"expected {count} requests, have {self.seen()}")

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --------------------------------------------------------------------------
# AT-SPI


def atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def find_accessible(root, predicate, depth=0):
    if depth > 40:
        return None
    try:
        if predicate(root):
            return root
        n = root.get_child_count()
    except Exception:
        return None
    for i in range(n):
        try:
            child = root.get_child_at_index(i)
        except Exception:
            continue
        if child is None:
            continue
        hit = find_accessible(child, predicate, depth + 1)
        if hit is not None:
            return hit
    return None


def app_accessible(app_pid=None):
    Atspi = atspi()
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is None:
            continue
        try:
            if app_pid is not None and a.get_process_id() != app_pid:
                continue
            if a.get_name().lower() == "quillmint":
                return a
        except Exception:
            continue
    return None


def first_frame(acc):
    """The first top-level window (frame, window or filler) of an accessible app."""
    Atspi = atspi()
    for i in range(acc.get_child_count()):
        f = acc.get_child_at_index(i)
        if f is not None and f.get_role() in (Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.FILLER):
            return f
    return None


def click_button(app, name, x):
    """Clicks the push button `name` of the app's window at its screen position.

    The click lands only on an active window. The accessible ACTIVE state
    is not always kept up to date when the toolkit replaces its native
    window, so the window manager's idea of the active window counts too,
    and the window is activated through it when neither says so.
    """
    Atspi = atspi()
    acc = wait_until(lambda: app_accessible(app.pid), "the app on the accessibility bus")

    def frame():
        return first_frame(acc)

    def active():
        f = frame()
        if f is not None and f.get_state_set().contains(Atspi.StateType.ACTIVE):
            return True
        win = x.wait_main_window(app)
        return x.active_window() == win.id
    try:
        wait_until(active, "the window to be active", limit=1)
    except AssertionError:
        win = x.wait_main_window(app)
        subprocess.run(["xdotool", "windowactivate", str(win.id)], timeout=LIMIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(active, "the window to be active")
    top = wait_until(frame, "the app's window on the accessibility bus")
    button = wait_until(lambda: find_accessible(
        top, lambda o: o.get_role() == Atspi.Role.PUSH_BUTTON and o.get_name() == name),
        f"the button {name!r}")
    r = wait_until(lambda: (lambda e: e if e.width > 0 and e.height > 0 else None)(
        button.get_extents(Atspi.CoordType.SCREEN)), f"on-screen extents of {name!r}")
    Atspi.generate_mouse_event(r.x + r.width // 2, r.y + r.height // 2, "b1c")


# --------------------------------------------------------------------------
# A running app with verbs, settings pointing at a fake server, and a clipboard


def echo_answer(req):
    # Padded so that the trimming of the answer shows on the clipboard.
    return f"\n  <{req.system}> {req.user}  \n"


def echoed(system, user):
    return f"<{system}> {user}"


class VerbSession:
    """Everything one test class needs to run verbs against the real binary."""

    def __init__(self, verbs, answer=echo_answer, before_start=None):
        self.sandbox = Sandbox()
        self.server = FakeServer(answer)
        self.clipboard = Clipboard()
        self.verbs = verbs
        write_settings(self.sandbox.data_dir, self.server)
        write_verbs(self.sandbox.data_dir, verbs)
        if before_start:
            before_start(self)
        self.app = App(self.sandbox)
        self.x = XSession()

    def expect_bound(self, verbs):
        self.app.wait_stdout(b"".join(bound_line(v["hotkey"], v["name"]) for v in verbs))

    def run(self, hotkey, clip, system, user, test, model="test-model", temperature=0.7):
        """Copies clip, presses hotkey; checks the one request and the answer."""
        before = len(self.server.seen())
        self.clipboard.set(clip)
        press(hotkey)
        seen = self.server.wait_requests(before + 1)
        test.assertEqual(len(seen), before + 1, seen[before:])
        self.check_request(seen[-1], system, user, test, model, temperature)
        wait_until(lambda: self.clipboard.get() == echoed(system, user),
                   f"the answer on the clipboard (it reads {self.clipboard.get()!r})")
        return seen[-1]

    @staticmethod
    def check_request(req, system, user, test, model="test-model", temperature=0.7):
        test.assertEqual(req.path, "/v1/chat/completions")
        test.assertEqual(req.headers.get("authorization"), "Bearer test-key")
        test.assertTrue(req.headers.get("content-type", "").startswith("application/json"),
                        req.headers)
        test.assertEqual(req.json, {
            "model": model,
            "messages": [{"role": "system", "content": system},
                         {"role": "user", "content": user}],
            "temperature": temperature,
        })

    def close(self):
        self.app.stop()
        self.clipboard.close()
        self.server.close()
        self.x.close()
        self.sandbox.cleanup()


# --------------------------------------------------------------------------
# AT-SPI: any window of the app (the main window, verb editors)


def app_window(app, x, title):
    """The app's top-level window titled `title`, on the accessibility bus,
    once the window manager has made it the active one."""
    Atspi = atspi()
    acc = wait_until(lambda: app_accessible(app.pid), "the app on the accessibility bus")

    def frame():
        for i in range(acc.get_child_count()):
            f = acc.get_child_at_index(i)
            if f is not None and f.get_name() == title and f.get_role() in (
                    Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.DIALOG, Atspi.Role.FILLER):
                return f
        return None
    win = wait_until(lambda: (lambda f: f[0] if len(f) == 1 else None)(x.find_windows(title, app.pid)),
                     f"one viewable window titled {title!r}")
    if x.active_window() != win.id:
        subprocess.run(["xdotool", "windowactivate", "--sync", str(win.id)], timeout=LIMIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: x.active_window() == win.id, f"{title!r} to be active")
    return wait_until(frame, f"{title!r} on the accessibility bus")


def find_named(top, role, name):
    Atspi = atspi()
    role = getattr(Atspi.Role, role)
    return wait_until(lambda: find_accessible(
        top, lambda o: o.get_role() == role and o.get_name() == name), f"the {name!r} widget")


def click_in(app, x, title, name):
    """Clicks the push button whose accessible name is `name` in window `title`."""
    Atspi = atspi()
    button = find_named(app_window(app, x, title), "PUSH_BUTTON", name)
    r = wait_until(lambda: (lambda e: e if e.width > 0 and e.height > 0 else None)(
        button.get_extents(Atspi.CoordType.SCREEN)), f"on-screen extents of {name!r}")
    Atspi.generate_mouse_event(r.x + r.width // 2, r.y + r.height // 2, "b1c")


def fill_in(app, x, title, fields):
    """fields: accessible name (the caption) -> text, typed into window `title`."""
    top = app_window(app, x, title)
    for name, text in fields.items():
        box = wait_until(lambda: find_accessible(
            top, lambda o: o.get_name() == name and o.get_editable_text_iface() is not None),
            f"the field {name!r}")
        box.get_editable_text_iface().set_text_contents(text)
        wait_until(lambda: box.get_text_iface().get_text(0, -1) == text, f"{name!r} to read {text!r}")


def label_texts(app, x, title="Quillmint"):
    """The texts of every label in window `title`, in the accessibility tree's order."""
    Atspi = atspi()
    out = []

    def walk(o, depth=0):
        if o is None or depth > 40:
            return
        try:
            if o.get_role() == Atspi.Role.LABEL:
                out.append(o.get_name())
            for i in range(o.get_child_count()):
                walk(o.get_child_at_index(i), depth + 1)
        except Exception:
            return
    walk(app_window(app, x, title))
    return out


# --------------------------------------------------------------------------
# AT-SPI: any named control, entries, and the whole tree's texts


def app_frame(app, x):
    """The app's active top-level window on the accessibility bus."""
    Atspi = atspi()
    acc = wait_until(lambda: app_accessible(app.pid), "the app on the accessibility bus")

    def frame():
        return first_frame(acc)
    return wait_until(frame, "the app's window on the accessibility bus")


def find_shown(app, x, name, roles=None):
    """The first showing accessible called `name` (of one of `roles`)."""
    Atspi = atspi()
    top = app_frame(app, x)

    def match(o):
        if o.get_name() != name:
            return False
        if roles is not None and o.get_role() not in roles:
            return False
        return o.get_state_set().contains(Atspi.StateType.SHOWING)
    return wait_until(lambda: find_accessible(top, match), f"the control {name!r}")


def click_named(app, x, name, roles=None):
    """Clicks any control (a check box, a segment) at its screen position."""
    Atspi = atspi()
    target = find_shown(app, x, name, roles)
    r = wait_until(lambda: (lambda e: e if e.width > 0 and e.height > 0 else None)(
        target.get_extents(Atspi.CoordType.SCREEN)), f"on-screen extents of {name!r}")
    Atspi.generate_mouse_event(r.x + r.width // 2, r.y + r.height // 2, "b1c")


def press_button(app, x, name):
    """Presses the push button `name` through its accessible action: no pointer,
    so it lands whichever window is active and wherever the button is."""
    Atspi = atspi()
    find_shown(app, x, name, (Atspi.Role.PUSH_BUTTON,)).get_action_iface().do_action(0)


def set_entry(app, x, name, text):
    """Replaces the text of the entry called `name`."""
    Atspi = atspi()
    entry = find_shown(app, x, name, (Atspi.Role.TEXT, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT))
    entry.set_text_contents(text)


def accessible_texts(app, x):
    """Every name, description, text and value the app's tree hands out."""
    Atspi = atspi()
    out = []
    top = app_frame(app, x)

    def walk(o, depth=0):
        if o is None or depth > 40:
            return
        for get in (o.get_name, o.get_description):
            try:
                out.append(get() or "")
            except Exception:
                pass
        try:
            interfaces = set(o.get_interfaces())
        except Exception:
            interfaces = set()
        if "Text" in interfaces:
            out.append(Atspi.Text.get_text(o, 0, Atspi.Text.get_character_count(o)) or "")
        if "Value" in interfaces:
            out.append(str(Atspi.Value.get_current_value(o)))
        try:
            n = o.get_child_count()
        except Exception:
            return
        for i in range(n):
            try:
                walk(o.get_child_at_index(i), depth + 1)
            except Exception:
                pass
    walk(top)
    return out


def secret_lookup(entry):
    """The secret store's text for `entry` ("Quillmint/universal_key"), or None."""
    r = subprocess.run(["secret-tool", "lookup", "server", "Quillmint", "user", entry],
                       capture_output=True, timeout=LIMIT)
    return r.stdout.decode("utf-8") if r.returncode == 0 else None


def secret_clear(entry):
    subprocess.run(["secret-tool", "clear", "server", "Quillmint", "user", entry], timeout=LIMIT)


def secret_store(entry, text):
    """Stores `text` for `entry` as the app's secret store library does."""
    subprocess.run(["secret-tool", "store", "--label", entry, "server", "Quillmint", "user", entry,
                    "type", "plaintext"], input=text.encode("utf-8"), check=True, timeout=LIMIT)


# --------------------------------------------------------------------------
# The session bus, the keyring on it, and a tray watcher, from a connection of
# the test's own (not GLib's shared one, which would end the test process with
# its bus).


def gio():
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    return Gio, GLib


def bus_connection():
    Gio, GLib = gio()
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def bus_call(dest, path, iface, method, signature=None, args=None, conn=None):
    Gio, GLib = gio()
    own = conn is None
    conn = conn or bus_connection()
    try:
        r = conn.call_sync(dest, path, iface, method, GLib.Variant(signature, args) if signature else None,
                           None, Gio.DBusCallFlags.NONE, int(LIMIT * 1000), None)
        return r.unpack()
    finally:
        if own:
            conn.close_sync(None)


def name_owner_pid(name):
    """The process that owns `name` on the session bus, or None."""
    try:
        return bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", "(s)", (name,))[0]
    except Exception:
        return None


SECRETS = ("org.freedesktop.secrets", "/org/freedesktop/secrets")


def keyring_collection():
    return bus_call(*SECRETS, "org.freedesktop.Secret.Service", "ReadAlias", "(s)", ("default",))[0]


def lock_keyring():
    bus_call(*SECRETS, "org.freedesktop.Secret.Service", "Lock", "(ao)", ([keyring_collection()],))


def unlock_keyring():
    """Unlocks with the password the test desktop gave it (no prompt)."""
    conn = bus_connection()
    try:
        Gio, GLib = gio()
        _, session = bus_call(*SECRETS, "org.freedesktop.Secret.Service", "OpenSession", "(sv)",
                              ("plain", GLib.Variant("s", "")), conn=conn)
        password = os.environ["QUILLMINT_KEYRING_PASSWORD"].encode()
        bus_call(*SECRETS, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword", "(o(oayays))",
                 (keyring_collection(), (session, b"", password, "text/plain")), conn=conn)
    finally:
        conn.close_sync(None)


def start_keyring():
    """A new keyring daemon on the current session bus, unlocked; its process."""
    p = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(os.environ["QUILLMINT_KEYRING_PASSWORD"].encode())
    p.stdin.close()
    wait_until(lambda: name_owner_pid(SECRETS[0]) == p.pid, "the new keyring on the bus")
    # Owning its name comes before it has the login keyring open as the
    # default collection, where writes go.
    wait_until(keyring_ready, "the new keyring's default collection, unlocked")
    return p


def keyring_ready():
    try:
        path = keyring_collection()
        if path == "/":
            return False
        return not bus_call(SECRETS[0], path, "org.freedesktop.DBus.Properties", "Get", "(ss)",
                            ("org.freedesktop.Secret.Collection", "Locked"))[0]
    except Exception:
        return False


def stop_process(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(LIMIT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class BusService:
    """An object of the test's own on the session bus under a well-known name,
    served on a thread of its own. queue: wait behind the name's owner
    instead of giving up; owner is set once the name is ours."""

    def __init__(self, name, path, xml, queue=False):
        self.owner = threading.Event()
        self._name, self._path, self._xml, self._queue = name, path, xml, queue
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(LIMIT):
            raise AssertionError(f"{name} did not start")
        if not queue:
            wait_until(self.owner.is_set, f"{name} to be ours")

    def call(self, sender, method, params, invocation):
        invocation.return_value(None)

    def get(self, sender, prop):
        return None

    def _run(self):
        Gio, GLib = gio()
        ctx = GLib.MainContext.new()
        ctx.push_thread_default()
        self.loop = GLib.MainLoop.new(ctx, False)
        self.conn = bus_connection()
        info = Gio.DBusNodeInfo.new_for_xml(self._xml).interfaces[0]
        self.conn.register_object(self._path, info,
                                  lambda conn, sender, path, iface, method, params, invocation:
                                  self.call(sender, method, params, invocation),
                                  lambda conn, sender, path, iface, prop: self.get(sender, prop), None)
        self.conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired",
                                   "/org/freedesktop/DBus", self._name,
                                   Gio.DBusSignalFlags.NONE, lambda *a: self.owner.set())
        # 4: do not queue; 0: wait in line for the name.
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", (self._name, 0 if self._queue else 4)),
                                    None, Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] == 1:
            self.owner.set()
        self._ready.set()
        self.loop.run()

    def close(self):
        """Ends the service: its name goes to the next in line, if any."""
        if self.loop.is_running():
            if not self.conn.is_closed():
                self.conn.close_sync(None)
            self.loop.quit()
        self._thread.join(LIMIT)


class Watcher(BusService):
    """The smallest StatusNotifierWatcher: records registrations, says a host
    is there. queue: wait behind the name's owner instead of giving up."""

    def __init__(self, queue=False):
        self.items = []  # (sender, service)
        super().__init__("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", WATCHER_XML, queue)

    def call(self, sender, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def get(self, sender, prop):
        Gio, GLib = gio()
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [s for _, s in self.items])

    def items_of(self, pid):
        """Registrations whose sender is process `pid`."""
        return [(sender, service) for sender, service in list(self.items) if name_owner_pid(sender) == pid]


NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class Notification:
    def __init__(self, args, id_):
        (self.app_name, self.replaces_id, self.icon, self.summary, self.body, self.actions,
         self.hints, self.timeout) = args
        self.id = id_

    def __repr__(self):
        return f"<#{self.id} replaces {self.replaces_id}: {self.summary!r} {self.body!r}>"


class NotificationService(BusService):
    """The desktop's notification service, as small as it gets: records every
    message it is sent and the id it gave, and replaces a shown one when
    asked to. capabilities: what GetCapabilities says. hold: answer Notify
    only once release() is called."""

    def __init__(self, capabilities=("body",), hold=False):
        self.capabilities = list(capabilities)
        self.sent = []
        self._held = []
        self._hold = hold
        self._next = 1
        self._lock = threading.Lock()
        super().__init__("org.freedesktop.Notifications", "/org/freedesktop/Notifications", NOTIFICATIONS_XML)

    def call(self, sender, method, params, invocation):
        Gio, GLib = gio()
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "quillmint", "1", "1.2")))
        elif method == "Notify":
            args = params.unpack()
            with self._lock:
                shown = {n.id for n in self.sent}
                id_ = args[1] if args[1] in shown else self._next
                if id_ == self._next:
                    self._next += 1
                self.sent.append(Notification(args, id_))
                if self._hold:
                    self._held.append((invocation, id_))
                    return
            invocation.return_value(GLib.Variant("(u)", (id_,)))
        else:
            invocation.return_value(None)

    def messages(self):
        with self._lock:
            return list(self.sent)

    def wait_messages(self, count, what="notifications"):
        return wait_until(lambda: len(self.messages()) >= count and self.messages(),
                          f"{count} {what} (have {self.messages()})")

    def release(self):
        """Answers every Notify held so far, and the ones after it at once."""
        Gio, GLib = gio()
        with self._lock:
            self._hold = False
            held, self._held = self._held, []
        for invocation, id_ in held:
            invocation.return_value(GLib.Variant("(u)", (id_,)))


class StatusItem:
    """Our registered StatusNotifierItem, read from the test's own connection."""

    def __init__(self, sender, service):
        self.name, self.path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")

    def prop(self, name, path=None, iface="org.kde.StatusNotifierItem"):
        return bus_call(self.name, path or self.path, "org.freedesktop.DBus.Properties", "Get", "(ss)",
                        (iface, name))[0]

    def tooltip(self):
        """The tooltip's title, which holds its lines."""
        return self.prop("ToolTip")[2]

    def pixmaps(self):
        """The icon as [(width, height, ARGB bytes)]."""
        return [(w, h, bytes(data)) for w, h, data in self.prop("IconPixmap")]


# --------------------------------------------------------------------------
# Tray: the embedded icon (XEmbed) and its popup menu


def start_tray_host(x):
    """A new XEmbed tray host, as the test desktop starts one; its process."""
    p = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                          "--height", "24", "--SetDockType", "true"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(x.tray_available, "the tray host")
    return p


def tray_icon_window(x, title="Quillmint"):
    """The embedded icon's window (mapped, named like the app, no WM_STATE, and
    inside the tray host rather than a child of the root like a popup), or None."""
    for w in x._all_windows():
        try:
            if x.wm_state(w) is None and x.title(w) == title and x.mapped(w) \
                    and w.query_tree().parent.id != x.root.id \
                    and x._prop(w, x.d.intern_atom("_XEMBED_INFO")) is not None:
                return w
        except xerror.XError:
            continue
    return None


def window_pixels(x, win):
    """A window's pixels as the X server has them (B, G, R, X per pixel)."""
    g = win.get_geometry()
    return bytes(win.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xffffffff).data)


def popup_menu_shown(x, pid):
    """A mapped override-redirect window of process `pid`: its popup menu."""
    for w in x.root.query_tree().children:
        try:
            if w.get_attributes().override_redirect and x.mapped(w) and x.pid_of(w) == pid:
                return w
        except xerror.XError:
            continue
    return None


def tray_menu_choose(x, pid, icon, keys):
    """Opens the icon's menu with a right click and picks an item by keys.

    Right after the previous menu closed, the first click may be taken by
    the toolkit's leftover popup state, so the click is repeated until the
    menu shows.
    """
    def open_menu():
        subprocess.run(["xdotool", "mousemove", "--window", str(icon.id), "11", "11", "click", "3"],
                       check=True, timeout=LIMIT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return wait_until(lambda: popup_menu_shown(x, pid), "the tray menu", limit=1)
        except AssertionError:
            return None
    wait_until(open_menu, "the tray menu", interval=0)
    subprocess.run(["xdotool", "key", "--delay", "20", *keys.split()], check=True, timeout=LIMIT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: not popup_menu_shown(x, pid), "the tray menu to close")
