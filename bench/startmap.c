/* Times process start -> its main window mapped and managed: from just before
 * fork to the moment a top-level window at least 200 px wide is both mapped
 * (MapNotify) and carries WM_STATE (set by the window manager), whichever
 * comes last. The program is stopped after each start.
 *
 *   startmap RUNS OUT PROGRAM [ARGS...]
 *
 * OUT gets one time in ms per start; the median goes to stdout. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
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

/* Measures how long a program takes to show a managed window by watching the X server, not the
   program. main selects for new top-level windows on the root and calls one_start once per run;
   that forks the program, feeds window events into the tracked table and stops the clock when
   ready accepts an entry. The display, the atom and the table are shared across the file, so the
   connection must be open before a start, and one_start empties the table first. */
static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Xlib's default handler ends the process on an error such as BadWindow, which track can cause
   when a window closes early. */
static int ignore_x_error(Display* d, XErrorEvent* e) {
  (void)d, (void)e;
  return 0; /* a window that is gone before we look at it */
}

typedef struct {
  Window w;
  int mapped, managed, width;
} Tracked;

static Display* dpy;
static Atom a_wm_state;
static Tracked tracked[256];
static int ntracked;

static Tracked* find(Window w) {
  for (int i = 0; i < ntracked; ++i)
    if (tracked[i].w == w) return &tracked[i];
  return NULL;
}

/* Only the type matters: it stays None when the property is absent or the request fails. */
static int has_wm_state(Window w) {
  Atom type = None;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  XGetWindowProperty(dpy, w, a_wm_state, 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data);
  if (data) XFree(data);
  return type != None;
}

static void track(Window w, int width) {
  if (ntracked == 256) return;
  /* Selecting first and asking second leaves no gap: an earlier change shows in the queries, a
     later one comes as an event. */
  XSelectInput(dpy, w, StructureNotifyMask | PropertyChangeMask);
  /* What happened before the selection took effect. */
  XWindowAttributes attrs;
  Tracked t = {w, 0, 0, width};
  if (XGetWindowAttributes(dpy, w, &attrs)) {
    t.mapped = attrs.map_state == IsViewable;
    t.width = attrs.width;
  }
  t.managed = has_wm_state(w);
  tracked[ntracked++] = t;
}

static int ready(const Tracked* t) { return t && t->mapped && t->managed && t->width >= 200; }

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double one_start(char** argv) {
  ntracked = 0;
  /* The sync brings in the last events of the previous program's windows, so the drain below keeps
     them out of this run. */
  XSync(dpy, False);
  XEvent ev;
  while (XPending(dpy)) XNextEvent(dpy, &ev);

  const int64_t t0 = now_ns();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv);
    /* _exit skips the stdio buffers copied by fork, so lines of OUT still waiting there are not
       written twice. */
    _exit(127);
  }
  double ms = -1;
  const int64_t deadline = t0 + 20000000000LL;
  while (ms < 0 && now_ns() < deadline) {
    /* XPending also finds events Xlib has already read, which poll on the socket would miss; the
       100 ms limit keeps the deadline checked. */
    if (!XPending(dpy)) {
      struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    XNextEvent(dpy, &ev);
    Tracked* t = NULL;
    if (ev.type == CreateNotify && !ev.xcreatewindow.override_redirect) {
      track(ev.xcreatewindow.window, ev.xcreatewindow.width);
      t = find(ev.xcreatewindow.window);
    } else if (ev.type == MapNotify && (t = find(ev.xmap.window))) {
      t->mapped = 1;
    } else if (ev.type == UnmapNotify && (t = find(ev.xunmap.window))) {
      t->mapped = 0;
    } else if (ev.type == ConfigureNotify && (t = find(ev.xconfigure.window))) {
      t->width = ev.xconfigure.width;
    } else if (ev.type == PropertyNotify && ev.xproperty.atom == a_wm_state &&
               (t = find(ev.xproperty.window))) {
      t->managed = ev.xproperty.state == PropertyNewValue;
    }
    if (ready(t)) ms = (now_ns() - t0) / 1e6;
  }

  kill(pid, SIGTERM);
  /* 100 waits of 20 ms give the program about 2 s to end before SIGKILL. */
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return ms;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  return ms;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: startmap RUNS OUT PROGRAM [ARGS...]\n");
    return 2;
  }
  dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  XSetErrorHandler(ignore_x_error);
  a_wm_state = XInternAtom(dpy, "WM_STATE", False);
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  const int runs = atoi(argv[1]);
  FILE* out = fopen(argv[2], "w");
  if (!out || runs < 1 || runs > 100) return 2;
  double times[100];
  int got = 0;
  for (int i = 0; i < runs; ++i) {
    double ms = one_start(argv + 3);
    /* A start that timed out is -1.00 in OUT but stays out of the median. */
    if (ms >= 0) times[got++] = ms;
    fprintf(out, "%.2f\n", ms);
    usleep(300000);
  }
  fclose(out);
  if (!got) return 3;
  qsort(times, (size_t)got, sizeof *times, cmp);
  /* With an even count this is the upper middle: of 4 times, index 2, the third smallest. */
  printf("%.2f\n", times[got / 2]);
  return 0;
}
