"""Started with standard descriptors closed, the real binary still shows its
window, keeps its console lines out of every connection it opens, and quits
cleanly on SIGTERM."""

import os
import signal
import subprocess
import unittest

import quillmint_e2e as q


class _Started:
    """The little of q.App that wait_main_window needs, for a process whose
    standard descriptors are not the usual three pipes."""

    def __init__(self, sandbox, closed):
        env = dict(os.environ, HOME=sandbox.home, APPDATA=sandbox.appdata)

        def close_in_child():
            for fd in closed:
                os.close(fd)

        self.stderr_file = open(os.path.join(sandbox.root, "stderr"), "w+b")
        self.proc = subprocess.Popen([q.BIN], cwd=sandbox.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file,
                                     preexec_fn=close_in_child)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def stop(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        self.stderr_file.close()


class ClosedStandardStreams(unittest.TestCase):
    def test_window_shows_and_sigterm_exits_0(self):
        devnull = os.stat(os.devnull).st_rdev
        for closed in [(1,), (0,), (2,), (1, 2), (0, 1, 2)]:
            with self.subTest(closed=closed):
                sandbox = q.Sandbox()
                x = q.XSession()
                app = _Started(sandbox, closed)
                try:
                    x.wait_main_window(app)
                    # The default verbs are bound and printed by now; each closed
                    # descriptor was taken by the null device, not by a socket.
                    for fd in closed:
                        st = os.stat(f"/proc/{app.pid}/fd/{fd}")
                        self.assertEqual(st.st_rdev, devnull, f"descriptor {fd}")
                    app.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(app.proc.wait(q.LIMIT), 0, app.stderr())
                    if 2 not in closed:
                        self.assertEqual(app.stderr(), b"")
                finally:
                    app.stop()
                    x.close()
                    sandbox.cleanup()


if __name__ == "__main__":
    unittest.main()
