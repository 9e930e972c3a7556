/* The probe of a Wayland session: presses a hotkey through the compositor's
 * fake input (as a keyboard would, global shortcuts included) and watches the
 * clipboard through data-control for the answer, stamping both ends with
 * CLOCK_MONOTONIC. The X11 probe's counterpart (probe.c), with the same
 * texts, the same turns and the same output:
 *
 *   wl_probe latency KEYS[,KEYS...] SIZE COUNT INTERVAL_MS SEQ_BASE OUT[,OUT...]
 *       COUNT presses per hotkey, each with a fresh tagged text of SIZE bytes
 *       on the clipboard, the hotkeys taking turns in an order that rotates
 *       every round. One line per press in the hotkey's OUT:
 *       "seq t0_ns t_answer_ns ok".
 *
 * The keys are pressed while a window of the probe's own has the keyboard
 * focus, as a user presses a hotkey in another program. The clipboard text is
 * "QMB-<seq>-<size>:" plus letters; the answer expected is
 * "QMA-<seq>-<size>:" plus capital letters. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "presses.h"
#include "wl_selection.h"
#include "xdg-shell-client-protocol.h"

/* Measures hotkey latency by playing both the keyboard and the clipboard's other user. main binds
   the globals, gets keyboard focus for a small window, parses the hotkeys and then lets
   run_latency repeat one cycle: put a text on the clipboard, press the keys, wait for a foreign
   selection and compare its text. Wayland events are handled on this one thread, mostly through
   dispatch_until, and the callbacks report through file-wide state: selection_changes and selected
   for the clipboard, source for whether we still hold it, and focused for the window. */
static struct wl_display* dpy;
static struct wl_seat* seat;
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct zwlr_data_control_manager_v1* manager;
static struct zwlr_data_control_device_v1* device;
static struct org_kde_kwin_fake_input* fake;

enum { kMaxSubjects = 4 };
/* Key codes of each hotkey in the order they are pressed, at most 8; nkeys says how many are in
   use. */
static uint32_t keycodes[kMaxSubjects][8];
static int nkeys[kMaxSubjects];

/* Our own text while we hold the clipboard. */
static struct zwlr_data_control_source_v1* source;
/* Borrowed from the caller of set_clipboard, not copied, so the buffer must stay valid while the
   source can still be asked for it. */
static const char* source_text;
static size_t source_len;

static void die(const char* what) {
  fprintf(stderr, "wl_probe: %s\n", what);
  exit(1);
}

/* ---- the display --------------------------------------------------------- */

static void on_global(void* data, struct wl_registry* r, uint32_t name, const char* interface,
                      uint32_t version) {
  (void)data;
  /* An interface must not be bound above the version announced, hence the smaller of the two: a
     seat at version 9 is bound as 5, one at 3 as 3. The manager and the fake input have a minimum
     instead, and below it they stay NULL for main to report. */
  if (!strcmp(interface, wl_seat_interface.name) && !seat)
    seat = wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5);
  else if (!strcmp(interface, wl_compositor_interface.name))
    compositor = wl_registry_bind(r, name, &wl_compositor_interface, version < 4 ? version : 4);
  else if (!strcmp(interface, wl_shm_interface.name))
    shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  else if (!strcmp(interface, xdg_wm_base_interface.name))
    wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
  else if (!strcmp(interface, zwlr_data_control_manager_v1_interface.name) && version >= 2)
    manager = wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 2);
  else if (!strcmp(interface, org_kde_kwin_fake_input_interface.name) && version >= 4)
    fake = wl_registry_bind(r, name, &org_kde_kwin_fake_input_interface, 4);
}

static void on_global_remove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data, (void)r, (void)name;
}

/* Dispatches what the display sends, waiting until `deadline` at most for
 * something to come. */
static void dispatch_until(int64_t deadline) {
  while (wl_display_prepare_read(dpy) != 0) wl_display_dispatch_pending(dpy);
  /* Requests queued by the caller, such as a new selection, must leave before we wait for their
     effect. */
  wl_display_flush(dpy);
  /* Rounding up by 1 ms keeps the last fraction from turning into a busy loop: 2.5 ms left waits 3
     ms. A deadline already past, such as 0, handles what has arrived without waiting. One call
     takes one batch, so callers loop on their own condition. */
  int64_t left = deadline - now_ns();
  struct pollfd p = {wl_display_get_fd(dpy), POLLIN, 0};
  int ready = left > 0 ? poll(&p, 1, (int)(left / 1000000) + 1) : poll(&p, 1, 0);
  if (ready > 0 && (p.revents & POLLIN)) {
    if (wl_display_read_events(dpy) != 0) die("the display went away");
  } else {
    /* Gives up the read announced by prepare_read when there is nothing to read. */
    wl_display_cancel_read(dpy);
  }
  if (wl_display_dispatch_pending(dpy) < 0) die("the display went away");
}

/* ---- data-control -------------------------------------------------------- */

static void on_send(void* data, struct zwlr_data_control_source_v1* s, const char* mime, int32_t fd) {
  (void)data, (void)mime;
  /* Another program reads on its own: a blocking write ends when it has all. */
  if (s == source) {
    /* The flag belongs to the open pipe, not to our descriptor, so the reader's side may have set
       it; the loop below relies on writes that wait. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (size_t sent = 0; sent < source_len;) {
      ssize_t n = write(fd, source_text + sent, source_len - sent);
      if (n < 0 && errno == EINTR) continue;
      /* A reader that went away ends the write here, since main ignores SIGPIPE. */
      if (n <= 0) break;
      sent += (size_t)n;
    }
  }
  /* The close is what tells the reader the text is complete; for a source that is no longer
     current it gives an empty text. */
  close(fd);
}

static void on_cancelled(void* data, struct zwlr_data_control_source_v1* s) {
  (void)data;
  /* NULL here is how run_latency learns that another program took the clipboard. When
     set_clipboard has just replaced an older source of ours, `s` is that older one, and `source`
     must keep pointing to the new one. */
  if (s == source) source = NULL;
  zwlr_data_control_source_v1_destroy(s);
}

static const struct zwlr_data_control_source_v1_listener source_listener = {on_send, on_cancelled};

/* Places `text` on the clipboard and returns once the compositor has made it
 * the selection. */
static void set_clipboard(const char* text, size_t len) {
  source_text = text;
  source_len = len;
  source = zwlr_data_control_manager_v1_create_data_source(manager);
  zwlr_data_control_source_v1_add_listener(source, &source_listener, NULL);
  zwlr_data_control_source_v1_offer(source, "text/plain;charset=utf-8");
  zwlr_data_control_source_v1_offer(source, "text/plain");
  zwlr_data_control_source_v1_offer(source, "UTF8_STRING");
  zwlr_data_control_device_v1_set_selection(device, source);
  /* Taken after the request but still in time: the count changes only while events are dispatched,
     and none are between the two. */
  const unsigned long before = selection_changes;
  const int64_t deadline = now_ns() + 5000000000LL;
  while (selection_changes == before && now_ns() < deadline) dispatch_until(deadline);
  if (selection_changes == before) die("the clipboard never took the text");
}

/* The selected text, or NULL. Returns a malloc'd buffer (length in *len). */
static char* read_selection(size_t* len, int64_t deadline) {
  /* Must not be called while we own the selection: events are not dispatched in here, so on_send
     could not run and the read would wait for itself until the deadline. */
  if (!selected) return NULL;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("no pipe");
  zwlr_data_control_offer_v1_receive(selected, "text/plain;charset=utf-8", fds[1]);
  /* The owner of the clipboard learns of the request only once it is sent. */
  wl_display_flush(dpy);
  /* With our write end closed, read returns 0 as soon as the owner closes its own. */
  close(fds[1]);
  /* The allocation is one byte larger than `cap`, to leave room for the terminator. When full,
     65536 grows to 131072, allocated as 131073. */
  size_t cap = 1 << 16, used = 0;
  char* out = malloc(cap + 1);
  for (;;) {
    int64_t left = deadline - now_ns();
    struct pollfd p = {fds[0], POLLIN, 0};
    /* Too late or a failed poll gives NULL; a part of the text is not returned as if it were
       whole. */
    if (left <= 0 || poll(&p, 1, (int)(left / 1000000) + 1) <= 0) {
      free(out);
      out = NULL;
      break;
    }
    if (used == cap) out = realloc(out, (cap *= 2) + 1);
    ssize_t n = read(fds[0], out + used, cap - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(fds[0]);
  if (out) {
    out[used] = 0;
    *len = used;
  }
  return out;
}

/* ---- a window of our own with the keyboard focus ------------------------- */

static struct wl_surface* surface;
/* Set by the window's callbacks: how many configure events came, and whether the keyboard is on
   our surface. */
static int configured, focused;

static void on_ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
  (void)data;
  /* A compositor may treat a client that leaves its pings unanswered as hung. */
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_listener = {on_ping};

static void on_configure(void* data, struct xdg_surface* s, uint32_t serial) {
  (void)data;
  /* The acknowledgement has to come before the commit that attaches the first buffer. */
  xdg_surface_ack_configure(s, serial);
  /* Later configure events are only acknowledged; the window keeps its first picture and size. */
  if (configured++) return;
  /* Four bytes per pixel: a row is 320 * 4 = 1280 bytes and the picture 1280 * 240 = 307200. A new
     memfd reads as zeros, so the window is plain black without any drawing. */
  const int w = 320, h = 240, stride = w * 4, size = stride * h;
  int fd = memfd_create("wl-probe", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) die("no shared memory");
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  struct wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
  /* The buffer keeps the shared memory alive, so both the pool and our descriptor can go now. */
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, w, h);
  wl_surface_commit(surface);
}
static const struct xdg_surface_listener surface_listener = {on_configure};

/* The handlers that do nothing are still needed: libwayland aborts when an event arrives whose
   listener entry is NULL. */
static void on_top_configure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* s) {
  (void)d, (void)t, (void)w, (void)h, (void)s;
}
static void on_top_close(void* d, struct xdg_toplevel* t) { (void)d, (void)t; }
static void on_top_bounds(void* d, struct xdg_toplevel* t, int32_t w, int32_t h) {
  (void)d, (void)t, (void)w, (void)h;
}
static void on_top_caps(void* d, struct xdg_toplevel* t, struct wl_array* c) { (void)d, (void)t, (void)c; }
static const struct xdg_toplevel_listener toplevel_listener = {on_top_configure, on_top_close, on_top_bounds,
                                                               on_top_caps};

static void on_keymap(void* d, struct wl_keyboard* k, uint32_t f, int32_t fd, uint32_t s) {
  (void)d, (void)k, (void)f, (void)s;
  /* The descriptor is ours once the event is delivered, and unused it would leak with each new
     keymap. */
  close(fd);
}
static void on_enter(void* d, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s,
                     struct wl_array* a) {
  (void)d, (void)k, (void)serial, (void)a;
  if (s == surface) focused = 1;
}
static void on_leave(void* d, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
  (void)d, (void)k, (void)serial, (void)s;
  focused = 0;
}
static void on_key(void* d, struct wl_keyboard* k, uint32_t serial, uint32_t t, uint32_t key,
                   uint32_t state) {
  (void)d, (void)k, (void)serial, (void)t, (void)key, (void)state;
}
static void on_modifiers(void* d, struct wl_keyboard* k, uint32_t serial, uint32_t a, uint32_t b, uint32_t c,
                         uint32_t g) {
  (void)d, (void)k, (void)serial, (void)a, (void)b, (void)c, (void)g;
}
static void on_repeat(void* d, struct wl_keyboard* k, int32_t rate, int32_t delay) {
  (void)d, (void)k, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {on_keymap, on_enter,     on_leave,
                                                              on_key,    on_modifiers, on_repeat};

static void take_focus(void) {
  if (!compositor || !shm || !wm_base) die("the compositor lacks what a plain window needs");
  xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
  /* The listener is added before the window exists, so the enter event that sets `focused` cannot
     be missed. */
  wl_keyboard_add_listener(wl_seat_get_keyboard(seat), &keyboard_listener, NULL);
  surface = wl_compositor_create_surface(compositor);
  struct xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
  xdg_surface_add_listener(xs, &surface_listener, NULL);
  struct xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &toplevel_listener, NULL);
  xdg_toplevel_set_title(top, "probe focus");
  /* A commit without a buffer asks for the first configure event; on_configure then attaches the
     picture that makes the window appear. */
  wl_surface_commit(surface);
  const int64_t deadline = now_ns() + 10000000000LL;
  while (!focused && now_ns() < deadline) dispatch_until(deadline);
  if (!focused) die("the probe's window never got the keyboard focus");
}

/* ---- keys ---------------------------------------------------------------- */

static void parse_keys(int subject, const char* hotkey) {
  /* The two tables run in parallel because the kernel's key codes follow the rows of a keyboard,
     not the alphabet: 'm' is found at index 25, which holds KEY_M. Capital letters and digits are
     not in the table and count as unknown. */
  static const char letters[] = "qwertyuiopasdfghjklzxcvbnm";
  static const uint32_t letter_codes[] = {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O,
                                          KEY_P, KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K,
                                          KEY_L, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M};
  char buf[256];
  snprintf(buf, sizeof buf, "%s", hotkey);
  for (char* tok = strtok(buf, "+"); tok; tok = strtok(NULL, "+")) {
    uint32_t code = 0;
    if (!strcasecmp(tok, "ctrl"))
      code = KEY_LEFTCTRL;
    else if (!strcasecmp(tok, "alt"))
      code = KEY_LEFTALT;
    else if (!strcasecmp(tok, "shift"))
      code = KEY_LEFTSHIFT;
    else if (!strcasecmp(tok, "super"))
      code = KEY_LEFTMETA;
    else if (strlen(tok) == 1 && strchr(letters, tok[0]))
      code = letter_codes[strchr(letters, tok[0]) - letters];
    /* 0 still stands for an unknown part here, and a ninth key would not fit in the row. */
    if (!code || nkeys[subject] == 8) die("unknown key in the hotkey");
    keycodes[subject][nkeys[subject]++] = code;
  }
}

/* Goes down in the order written and up in reverse, so for "ctrl+alt+m" both modifiers are held
   the whole time that m is down. */
static void press_keys(int subject) {
  for (int i = 0; i < nkeys[subject]; ++i)
    org_kde_kwin_fake_input_keyboard_key(fake, keycodes[subject][i], WL_KEYBOARD_KEY_STATE_PRESSED);
  for (int i = nkeys[subject] - 1; i >= 0; --i)
    org_kde_kwin_fake_input_keyboard_key(fake, keycodes[subject][i], WL_KEYBOARD_KEY_STATE_RELEASED);
  /* Sent at once, as the caller has just stamped the press. */
  wl_display_flush(dpy);
}

/* ---- the measurement ----------------------------------------------------- */

static int run_latency(long size, int count, int interval_ms, long seq_base, FILE** outs, int subjects) {
  char* text = malloc((size_t)size + 1);
  char* want = malloc((size_t)size + 1);
  int64_t last_t0 = 0;
  int failures = 0;
  for (int i = 0; i < count * subjects; ++i) {
    /* Each round starts one hotkey later, so none always goes first. With 3 hotkeys, presses 0 to
       2 take 0, 1, 2 and presses 3 to 5 take 1, 2, 0. */
    const int subject = (i % subjects + i / subjects) % subjects;
    /* The number goes up with each press across all hotkeys, so a late answer to an earlier press
       cannot match this one. */
    long seq = seq_base + i;
    make_text(text, "QMB", seq, size, 'a');
    make_text(want, "QMA", seq, size, 'A');
    set_clipboard(text, (size_t)size);
    /* The interval runs from press to press, so the time spent on placing the text is part of it. */
    sleep_until(last_t0 + (int64_t)interval_ms * 1000000);
    /* What came in meanwhile belongs to the set-up, not to the press. */
    dispatch_until(0);
    /* Read before the press, so any selection dispatched from here on counts as new. */
    const unsigned long before = selection_changes;
    int64_t t0 = now_ns();
    last_t0 = t0;
    press_keys(subject);
    int64_t t1 = 0;
    const int64_t deadline = t0 + 10000000000LL;
    unsigned long seen = before;
    while (!t1 && now_ns() < deadline) {
      dispatch_until(deadline);
      /* Goes on waiting for events that did not touch the clipboard, and while the clipboard is
         empty. */
      if (selection_changes == seen || !selected) continue;
      /* Whoever took the clipboard from us, our text's end is told too. */
      if (source) dispatch_until(now_ns() + 20000000LL);
      seen = selection_changes;
      /* Still ours after the short wait, so this change is not an answer, and reading it would
         mean reading from ourselves. */
      if (source) continue;
      size_t got_len = 0;
      char* got = read_selection(&got_len, deadline);
      /* Stamped after the whole text is read and compared, so the time includes the transfer. Any
         other text leaves t1 at 0, and the wait goes on to the deadline. */
      if (got && got_len == (size_t)size && memcmp(got, want, (size_t)size) == 0) t1 = now_ns();
      free(got);
    }
    if (!t1) ++failures;
    /* A press without an answer is written with t_answer_ns 0 and ok 0, so each press has its
       line. */
    fprintf(outs[subject], "%ld %lld %lld %d\n", seq, (long long)t0, (long long)t1, t1 ? 1 : 0);
    fflush(outs[subject]);
  }
  free(text);
  free(want);
  return failures;
}

int main(int argc, char** argv) {
  if (argc != 8 || strcmp(argv[1], "latency") != 0) {
    fprintf(stderr, "usage: wl_probe latency KEYS[,KEYS...] SIZE COUNT INTERVAL_MS SEQ_BASE OUT[,OUT...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  dpy = wl_display_connect(NULL);
  if (!dpy) die("no Wayland display");
  struct wl_registry* registry = wl_display_get_registry(dpy);
  static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};
  wl_registry_add_listener(registry, &registry_listener, NULL);
  /* The globals have been announced once this returns, so a pointer that is still NULL means the
     compositor lacks a usable one. */
  wl_display_roundtrip(dpy);
  if (!seat || !manager) die("the compositor offers no data-control (zwlr_data_control_manager_v1 2)");
  if (!fake) die("the compositor offers no fake input (kwin needs KWIN_WAYLAND_NO_PERMISSION_CHECKS=1)");
  org_kde_kwin_fake_input_authenticate(fake, "Quillmint benchmark", "presses the hotkeys it measures");
  device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
  zwlr_data_control_device_v1_add_listener(device, &selection_listener, NULL);
  wl_display_roundtrip(dpy);
  /* Needs the seat and the window globals, and comes before any key press so that the keys have a
     focused window. */
  take_focus();

  int subjects = 0;
  char keys[512];
  snprintf(keys, sizeof keys, "%s", argv[2]);
  /* strtok_r is needed here because parse_keys runs strtok inside the loop.
     "ctrl+alt+m,ctrl+alt+k" becomes hotkeys 0 and 1, each then split at the plus signs. */
  for (char *save = NULL, *tok = strtok_r(keys, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
    if (subjects == kMaxSubjects) die("too many hotkeys");
    parse_keys(subjects++, tok);
  }
  FILE* outs[kMaxSubjects];
  int nouts = 0;
  char paths[4096];
  snprintf(paths, sizeof paths, "%s", argv[7]);
  for (char *save = NULL, *tok = strtok_r(paths, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
    if (nouts == kMaxSubjects || !(outs[nouts] = fopen(tok, "w"))) die("cannot write an output file");
    ++nouts;
  }
  /* Files and hotkeys are matched by position: the second file gets the second hotkey's lines. */
  if (nouts != subjects) die("one output file per hotkey");
  const int failures =
      run_latency(atol(argv[3]), atoi(argv[4]), atoi(argv[5]), atol(argv[6]), outs, subjects);
  for (int i = 0; i < nouts; ++i) fclose(outs[i]);
  return failures ? 1 : 0;
}
