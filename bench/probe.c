/* Presses a hotkey the way a user would (XTest) and watches the clipboard for
 * the answer, stamping both ends with CLOCK_MONOTONIC.
 *
 *   probe latency KEYS[,KEYS...] SIZE COUNT INTERVAL_MS SEQ_BASE OUT[,OUT...]
 *       COUNT presses per hotkey, each with a fresh tagged text of SIZE bytes
 *       on the clipboard. With several hotkeys (one per program measured) the
 *       presses take turns, one each, in an order that rotates every round
 *       (A B C, B C A, C A B, ...), so that drift over the run, and whatever
 *       one program leaves behind for the next, hits every program alike. One
 *       line per press in the hotkey's OUT: "seq t0_ns t_answer_ns ok".
 *   probe burst KEYS SIZE COUNT SPAN_MS SEQ OUT [WINDOW]
 *       COUNT presses spread over SPAN_MS against one clipboard text. With a
 *       WINDOW, _NET_WM_PING round trips to it are timed all along, as a
 *       window manager would time them. OUT gets key=value lines.
 *
 * The keys are pressed while a window of the probe's own has the keyboard
 * focus and the pointer, as a user presses a hotkey in another program: the
 * modifier presses and the focus changes that a grab brings then reach no
 * program measured (the hotkey itself goes to its grab).
 *
 * KEYS is e.g. "ctrl+alt+b". The clipboard text is "QMB-<seq>-<size>:" plus
 * letters; the answer expected is "QMA-<seq>-<size>:" plus capital letters,
 * optionally followed by one line feed (what a shell pipeline ending in
 * `jq -r | xclip -i` adds). */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "presses.h"

static Display* dpy;
static Window win, root;
static Atom a_clipboard, a_utf8, a_incr, a_prop, a_protocols, a_ping;
static int fixes_event_base;
enum { kMaxSubjects = 4 };
static KeyCode keycodes[kMaxSubjects][8];
static int nkeys[kMaxSubjects];

/* Ping bookkeeping, used by burst mode. */
static Window ping_target;
static long ping_serial;
static int64_t ping_sent_ns[4096];
static double ping_rtt_ms[4096];
static int ping_replies;

static void die(const char* what) {
  fprintf(stderr, "probe: %s\n", what);
  exit(1);
}

static void parse_keys(int subject, const char* hotkey) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s", hotkey);
  for (char* tok = strtok(buf, "+"); tok; tok = strtok(NULL, "+")) {
    KeySym sym;
    if (!strcasecmp(tok, "ctrl"))
      sym = XK_Control_L;
    else if (!strcasecmp(tok, "alt"))
      sym = XK_Alt_L;
    else if (!strcasecmp(tok, "shift"))
      sym = XK_Shift_L;
    else if (!strcasecmp(tok, "super"))
      sym = XK_Super_L;
    else
      sym = XStringToKeysym(tok);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code || nkeys[subject] == 8) die("unknown key in the hotkey");
    keycodes[subject][nkeys[subject]++] = code;
  }
}

static void press_keys(int subject) {
  const KeyCode* codes = keycodes[subject];
  for (int i = 0; i < nkeys[subject]; ++i) XTestFakeKeyEvent(dpy, codes[i], True, CurrentTime);
  for (int i = nkeys[subject] - 1; i >= 0; --i) XTestFakeKeyEvent(dpy, codes[i], False, CurrentTime);
  XFlush(dpy);
}

/* Waits for the next event up to `deadline` (0: don't wait). 1 if one was taken. */
static int next_event(XEvent* ev, int64_t deadline) {
  for (;;) {
    if (XPending(dpy)) {
      XNextEvent(dpy, ev);
      return 1;
    }
    int64_t left = deadline - now_ns();
    if (left <= 0) return 0;
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    int ms = (int)(left / 1000000) + 1;
    if (poll(&p, 1, ms) < 0 && errno != EINTR) return 0;
  }
}

static void note_ping(const XEvent* ev) {
  if (ev->type != ClientMessage || ev->xclient.message_type != a_protocols ||
      (Atom)ev->xclient.data.l[0] != a_ping || ev->xclient.window != root)
    return;
  long serial = ev->xclient.data.l[1] - 1000000;
  if (serial < 0 || serial >= ping_serial || serial >= 4096 || ping_replies >= 4096) return;
  ping_rtt_ms[ping_replies++] = (now_ns() - ping_sent_ns[serial]) / 1e6;
}

static void send_ping(void) {
  if (!ping_target || ping_serial >= 4096) return;
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = ping_target;
  ev.xclient.message_type = a_protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)a_ping;
  /* A made-up timestamp that is our serial: the client echoes it. */
  ev.xclient.data.l[1] = 1000000 + ping_serial;
  ev.xclient.data.l[2] = (long)ping_target;
  ping_sent_ns[ping_serial++] = now_ns();
  XSendEvent(dpy, ping_target, False, NoEventMask, &ev);
  XFlush(dpy);
}

/* Reads CLIPBOARD as UTF8_STRING, following INCR. Returns a malloc'd buffer
 * (length in *len) or NULL when there is no owner, no text or no answer. */
static char* read_clipboard(size_t* len, int64_t limit_ns) {
  const int64_t deadline = now_ns() + limit_ns;
  XDeleteProperty(dpy, win, a_prop);
  XConvertSelection(dpy, a_clipboard, a_utf8, a_prop, win, CurrentTime);
  XFlush(dpy);
  XEvent ev;
  for (;;) {
    if (!next_event(&ev, deadline)) return NULL;
    note_ping(&ev);
    if (ev.type == SelectionNotify && ev.xselection.requestor == win) break;
  }
  if (ev.xselection.property == None) return NULL;

  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(dpy, win, a_prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &n,
                         &after, &data) != Success)
    return NULL;
  if (type != a_incr) {
    char* out = malloc(n + 1);
    memcpy(out, data, n);
    out[n] = 0;
    *len = n;
    XFree(data);
    return out;
  }
  XFree(data);
  /* INCR: the delete above asked for the first chunk; an empty chunk ends it. */
  size_t cap = 1 << 20, used = 0;
  char* out = malloc(cap + 1);
  XFlush(dpy);
  for (;;) {
    if (!next_event(&ev, deadline)) {
      free(out);
      return NULL;
    }
    note_ping(&ev);
    if (ev.type != PropertyNotify || ev.xproperty.window != win || ev.xproperty.atom != a_prop ||
        ev.xproperty.state != PropertyNewValue)
      continue;
    if (XGetWindowProperty(dpy, win, a_prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &n,
                           &after, &data) != Success) {
      free(out);
      return NULL;
    }
    XFlush(dpy);
    if (n == 0) {
      XFree(data);
      break;
    }
    if (used + n > cap) {
      while (used + n > cap) cap *= 2;
      out = realloc(out, cap + 1);
    }
    memcpy(out + used, data, n);
    used += n;
    XFree(data);
  }
  out[used] = 0;
  *len = used;
  return out;
}

/* A mapped window of our own with the keyboard focus: the program the user
 * is typing in when they press the hotkey. */
static void take_focus(void) {
  Window w = XCreateSimpleWindow(dpy, root, 0, 0, 200, 100, 0, 0, 0);
  XStoreName(dpy, w, "probe focus");
  XSelectInput(dpy, w, StructureNotifyMask);
  XMapRaised(dpy, w);
  XEvent ev;
  const int64_t deadline = now_ns() + 5000000000LL;
  while (next_event(&ev, deadline))
    if (ev.type == MapNotify && ev.xmap.window == w) break;
  XSelectInput(dpy, w, NoEventMask);
  XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
  /* The pointer too: while a hotkey's grab is active, the window under the
   * pointer is told that it has the focus. */
  XWarpPointer(dpy, None, w, 0, 0, 0, 0, 100, 50);
  XSync(dpy, False);
}

static int matches(const char* got, size_t got_len, const char* want, size_t want_len) {
  if (got_len == want_len + 1 && got[want_len] == '\n') got_len = want_len;
  return got_len == want_len && memcmp(got, want, want_len) == 0;
}

/* Places `text` on the clipboard with xclip and reads it back until it is there. */
static void set_clipboard(const char* text, size_t len) {
  char path[] = "/tmp/qm-probe-clip.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) die("no temp file");
  if (write(fd, text, len) != (ssize_t)len) die("temp file write");
  close(fd);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Window before = XGetSelectionOwner(dpy, a_clipboard);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("xclip", "xclip", "-selection", "clipboard", "-i", path, (char*)NULL);
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    /* Read back only once xclip owns it: a read before would be one more
     * paste of the program measured, charged to its press. */
    for (int tries = 0; tries < 2000 && XGetSelectionOwner(dpy, a_clipboard) == before; ++tries) usleep(1000);
    for (int tries = 0; tries < 100; ++tries) {
      size_t got_len = 0;
      char* got = read_clipboard(&got_len, 2000000000LL);
      int ok = got && got_len == len && memcmp(got, text, len) == 0;
      free(got);
      if (ok) {
        unlink(path);
        return;
      }
      usleep(5000);
    }
  }
  unlink(path);
  die("the clipboard never took the text");
}

/* Everything queued so far belongs to the set-up, not to the press. */
static void drop_events(void) {
  XSync(dpy, False);
  XEvent ev;
  while (XPending(dpy)) {
    XNextEvent(dpy, &ev);
    note_ping(&ev);
  }
}

static int run_latency(long size, int count, int interval_ms, long seq_base, FILE** outs, int subjects) {
  char* text = malloc((size_t)size + 1);
  char* want = malloc((size_t)size + 1);
  int64_t last_t0 = 0;
  int failures = 0;
  for (int i = 0; i < count * subjects; ++i) {
    const int subject = (i % subjects + i / subjects) % subjects;
    FILE* out = outs[subject];
    long seq = seq_base + i;
    make_text(text, "QMB", seq, size, 'a');
    make_text(want, "QMA", seq, size, 'A');
    set_clipboard(text, (size_t)size);
    sleep_until(last_t0 + (int64_t)interval_ms * 1000000);
    drop_events();
    int64_t t0 = now_ns();
    last_t0 = t0;
    press_keys(subject);
    int64_t t1 = 0;
    const int64_t deadline = t0 + 10000000000LL;
    XEvent ev;
    while (!t1 && next_event(&ev, deadline)) {
      if (ev.type != fixes_event_base + XFixesSelectionNotify) continue;
      for (;;) {
        size_t got_len = 0;
        char* got = read_clipboard(&got_len, deadline - now_ns());
        if (got && matches(got, got_len, want, (size_t)size)) t1 = now_ns();
        free(got);
        /* A newer owner may already be waiting; read the newest text only. */
        XEvent newer;
        if (t1 || !XCheckTypedEvent(dpy, fixes_event_base + XFixesSelectionNotify, &newer)) break;
      }
    }
    if (!t1) ++failures;
    fprintf(out, "%ld %lld %lld %d\n", seq, (long long)t0, (long long)t1, t1 ? 1 : 0);
    fflush(out);
  }
  free(text);
  free(want);
  return failures;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int run_burst(long size, int count, int span_ms, long seq, FILE* out) {
  char* text = malloc((size_t)size + 1);
  char* want = malloc((size_t)size + 1);
  make_text(text, "QMB", seq, size, 'a');
  make_text(want, "QMA", seq, size, 'A');
  set_clipboard(text, (size_t)size);

  /* Responsiveness before the burst, for comparison. */
  drop_events();
  for (int i = 0; i < 10; ++i) {
    send_ping();
    XEvent ev;
    int64_t deadline = now_ns() + 20000000;
    while (next_event(&ev, deadline)) note_ping(&ev);
  }
  int idle_replies = ping_replies;
  double idle_rtt[16];
  memcpy(idle_rtt, ping_rtt_ms, sizeof(double) * (size_t)idle_replies);
  ping_replies = 0;
  long burst_first_ping = ping_serial;

  drop_events();
  const int64_t t_first = now_ns();
  int64_t t_last_press = 0, t_last_owner = 0, next_ping = t_first;
  int owner_changes = 0;
  const int64_t step = (int64_t)span_ms * 1000000 / (count > 1 ? count - 1 : 1);
  int pressed = 0;
  const int64_t hard_end = t_first + 20000000000LL;
  int64_t quiet_end = 0;
  for (;;) {
    int64_t t = now_ns();
    if (pressed < count && t >= t_first + pressed * step) {
      press_keys(0);
      ++pressed;
      t_last_press = now_ns();
      if (pressed == count) quiet_end = t_last_press + 3000000000LL;
      continue;
    }
    if (ping_target && t >= next_ping) {
      send_ping();
      next_ping = t + 20000000;
    }
    if (pressed == count && (t >= quiet_end || owner_changes >= count)) break;
    if (t >= hard_end) break;
    int64_t wake = pressed < count ? t_first + pressed * step : quiet_end;
    if (ping_target && next_ping < wake) wake = next_ping;
    XEvent ev;
    while (next_event(&ev, wake)) {
      note_ping(&ev);
      if (ev.type == fixes_event_base + XFixesSelectionNotify) {
        ++owner_changes;
        t_last_owner = now_ns();
        /* After the last press, a quiet second means the answers are all in. */
        if (pressed == count) quiet_end = t_last_owner + 1000000000LL;
      }
      if (!XPending(dpy)) break;
    }
  }
  /* Replies to pings still in flight count too. */
  {
    XEvent ev;
    int64_t deadline = now_ns() + 200000000;
    while (next_event(&ev, deadline)) note_ping(&ev);
  }
  size_t got_len = 0;
  char* got = read_clipboard(&got_len, 5000000000LL);
  int ok = got && matches(got, got_len, want, (size_t)size);
  free(got);

  fprintf(out, "t_first=%lld\nt_last_press=%lld\nt_last_owner=%lld\nowner_changes=%d\nfinal_ok=%d\n",
          (long long)t_first, (long long)t_last_press, (long long)t_last_owner, owner_changes, ok);
  if (ping_target) {
    long sent = ping_serial - burst_first_ping;
    qsort(ping_rtt_ms, (size_t)ping_replies, sizeof(double), cmp_double);
    qsort(idle_rtt, (size_t)idle_replies, sizeof(double), cmp_double);
    fprintf(out, "idle_pings=%d\n", idle_replies);
    if (idle_replies) fprintf(out, "idle_ping_p50_ms=%.3f\n", idle_rtt[idle_replies / 2]);
    fprintf(out, "burst_pings_sent=%ld\nburst_pings_answered=%d\n", sent, ping_replies);
    if (ping_replies) {
      fprintf(out, "burst_ping_p50_ms=%.3f\nburst_ping_p90_ms=%.3f\nburst_ping_max_ms=%.3f\n",
              ping_rtt_ms[ping_replies / 2], ping_rtt_ms[(ping_replies * 9) / 10],
              ping_rtt_ms[ping_replies - 1]);
    }
  }
  fflush(out);
  free(text);
  free(want);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr,
            "usage: probe latency KEYS[,KEYS...] SIZE COUNT INTERVAL_MS SEQ_BASE OUT[,OUT...]\n"
            "       probe burst KEYS SIZE COUNT SPAN_MS SEQ OUT [WINDOW]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  dpy = XOpenDisplay(NULL);
  if (!dpy) die("no display");
  int ev_base, err_base, major, minor;
  if (!XTestQueryExtension(dpy, &ev_base, &err_base, &major, &minor)) die("no XTest");
  if (!XFixesQueryExtension(dpy, &fixes_event_base, &err_base)) die("no XFixes");
  root = DefaultRootWindow(dpy);
  win = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  a_clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  a_utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  a_incr = XInternAtom(dpy, "INCR", False);
  a_prop = XInternAtom(dpy, "QM_PROBE", False);
  a_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  a_ping = XInternAtom(dpy, "_NET_WM_PING", False);
  XFixesSelectSelectionInput(dpy, win, a_clipboard, XFixesSetSelectionOwnerNotifyMask);
  take_focus();
  int subjects = 0;
  for (char* keys = strtok(argv[2], ","); keys; keys = strtok(NULL, ",")) {
    if (subjects == kMaxSubjects) die("too many hotkeys");
    ++subjects;
  }
  /* strtok above cut argv[2] into its hotkeys; parse_keys has a strtok of its own. */
  for (int i = 0, at = 0; i < subjects; ++i) {
    parse_keys(i, argv[2] + at);
    at += (int)strlen(argv[2] + at) + 1;
  }

  const long size = atol(argv[3]);
  const int count = atoi(argv[4]);
  const int ms = atoi(argv[5]);
  const long seq = atol(argv[6]);
  FILE* outs[kMaxSubjects] = {0};
  int nouts = 0;
  for (char* path = strtok(argv[7], ","); path && nouts < kMaxSubjects; path = strtok(NULL, ","))
    if (!(outs[nouts++] = fopen(path, "w"))) die("cannot write the output");
  if (nouts != subjects || size < 32 || count < 1) die("bad arguments");
  FILE* out = outs[0];
  int failures;
  if (!strcmp(argv[1], "latency")) {
    failures = run_latency(size, count, ms, seq, outs, subjects);
  } else if (!strcmp(argv[1], "burst")) {
    if (argc > 8) {
      ping_target = (Window)strtoul(argv[8], NULL, 0);
      /* The echo goes to the root window with StructureNotify|SubstructureRedirect
       * (Qt's choice of mask); only the first of those can be shared with the
       * window manager. */
      XSelectInput(dpy, root, StructureNotifyMask);
    }
    failures = run_burst(size, count, ms, seq, out);
  } else {
    die("unknown mode");
  }
  for (int i = 0; i < nouts; ++i) fclose(outs[i]);
  XCloseDisplay(dpy);
  return failures ? 3 : 0;
}
