/* The floor: the least a resident program must do to answer a hotkey with the
 * clipboard sent to a chat-completions server, written straight on Xlib and
 * libcurl. The benchmark runs it beside Quillmint so that "how close to the
 * minimum" is measured, not guessed.
 *
 *   floor KEYS BASE_URL API_KEY MODEL [MAX_PROPERTY_BYTES]
 *
 * KEYS is e.g. "ctrl+alt+m". Everything that can be set up once is: one X
 * connection for the program's life (the hotkey grab, reading the clipboard
 * and owning the answer all go over it, from one window whose atoms are
 * interned at start), one request thread started at start, and one curl
 * handle that it reuses, so the connection to the server stays open and the
 * handle's own machinery is made once.
 *
 * Per press, the main thread asks for CLIPBOARD as UTF8_STRING (following
 * INCR) without waiting for the answer in between, hands the text to the
 * request thread, which POSTs the same request Quillmint sends ({"model",
 * "messages": system "" and user = the text, "temperature": 0.7}) and hands the
 * answer's text back; the main thread then owns CLIPBOARD and serves it (INCR
 * above MAX_PROPERTY_BYTES; default: the largest request the server takes).
 * The request runs off the main thread because a resident program must go on
 * serving the clipboard while a slow server thinks. The answer is found by
 * scanning for the first "content" string, not by parsing the whole document:
 * that is the least work that reads it. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "floor_request.h"

/* The X server may send errors about requestors gone; ignore them. */
static int ignore_x_error(Display* d, XErrorEvent* e) {
  (void)d, (void)e;
  return 0; /* a requestor that went away mid-transfer is not our failure */
}

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* ---- the main thread: hotkey, clipboard reader and owner ----------------- */

typedef struct {
  Buffer* text; /* shared with the owner's current answer; refcounted below */
  int* refs;
  Window requestor;
  Atom property;
  size_t sent;
} Transfer;

enum { kMaxTransfers = 64 };
static Transfer transfers[kMaxTransfers];
static int ntransfers;

static Buffer* owned;
static int* owned_refs;

static void release(Buffer* text, int* refs) {
  if (text && --*refs == 0) {
    free(text->data);
    free(text);
    free(refs);
  }
}

/* The clipboard read in progress: presses that come while one runs wait. */
enum { kIdle, kAsked, kChunks };
static int read_state = kIdle;
static int presses_waiting;
static Buffer* reading;
static int64_t read_deadline;

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: floor KEYS BASE_URL API_KEY MODEL [MAX_PROPERTY_BYTES]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "floor: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  Window root = DefaultRootWindow(d);
  Window win = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, win, PropertyChangeMask);
  char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS", "INCR", "FLOOR_CLIP"};
  Atom atoms[5];
  XInternAtoms(d, names, 5, False, atoms);
  const Atom clipboard = atoms[0], utf8 = atoms[1], targets = atoms[2], incr = atoms[3], prop = atoms[4];
  long max_request = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  size_t chunk = argc > 5 ? strtoul(argv[5], NULL, 10) : (size_t)max_request * 4 - 1024;

  /* The hotkey, for every CapsLock/NumLock state. */
  unsigned int mods = 0;
  KeyCode code = 0;
  char keys[256];
  snprintf(keys, sizeof keys, "%s", argv[1]);
  for (char* tok = strtok(keys, "+"); tok; tok = strtok(NULL, "+")) {
    if (!strcasecmp(tok, "ctrl"))
      mods |= ControlMask;
    else if (!strcasecmp(tok, "alt"))
      mods |= Mod1Mask;
    else if (!strcasecmp(tok, "shift"))
      mods |= ShiftMask;
    else if (!strcasecmp(tok, "super"))
      mods |= Mod4Mask;
    else
      code = XKeysymToKeycode(d, XStringToKeysym(tok));
  }
  if (!code) {
    fprintf(stderr, "floor: unknown key in %s\n", argv[1]);
    return 2;
  }
  const unsigned int locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (int i = 0; i < 4; ++i) XGrabKey(d, code, mods | locks[i], root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);

  const int answers = floor_request_start(argv[2], argv[3], argv[4]);
  if (answers < 0) return 1;
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    if (read_state == kIdle && presses_waiting > 0) {
      --presses_waiting;
      read_state = kAsked;
      read_deadline = now_ns() + 5000000000LL;
      reading = calloc(1, sizeof *reading);
      XConvertSelection(d, clipboard, utf8, prop, win, CurrentTime);
    }
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress && ev.xkey.keycode == code) {
        ++presses_waiting; /* its read starts once the events in hand are handled */
      } else if (ev.type == SelectionNotify && ev.xselection.requestor == win && read_state == kAsked) {
        read_state = kIdle;
        if (ev.xselection.property != None) {
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char* data = NULL;
          if (XGetWindowProperty(d, win, prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &n,
                                 &after, &data) == Success) {
            if (type == incr) {
              /* The delete above asks for the first chunk; an empty chunk ends it. */
              read_state = kChunks;
            } else {
              buffer_add(reading, (const char*)data, n);
            }
          }
          if (data) XFree(data);
        }
        if (read_state == kIdle) {
          if (reading->len > 0) {
            floor_ask(reading);
          } else {
            free(reading->data);
            free(reading);
          }
          reading = NULL;
        }
      } else if (ev.type == PropertyNotify && ev.xproperty.window == win && read_state == kChunks &&
                 ev.xproperty.atom == prop && ev.xproperty.state == PropertyNewValue) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = NULL;
        if (XGetWindowProperty(d, win, prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &n,
                               &after, &data) != Success)
          n = 0;
        if (n > 0) buffer_add(reading, (const char*)data, n);
        if (data) XFree(data);
        if (n == 0) {
          read_state = kIdle;
          floor_ask(reading);
          reading = NULL;
        }
      } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
        release(owned, owned_refs);
        owned = NULL;
      } else if (ev.type == SelectionRequest) {
        XSelectionRequestEvent* r = &ev.xselectionrequest;
        XEvent reply = {0};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r->requestor;
        reply.xselection.selection = r->selection;
        reply.xselection.target = r->target;
        reply.xselection.time = r->time;
        reply.xselection.property = None;
        Atom property = r->property != None ? r->property : r->target;
        if (owned && r->target == targets) {
          Atom list[] = {targets, utf8};
          XChangeProperty(d, r->requestor, property, XA_ATOM, 32, PropModeReplace, (unsigned char*)list, 2);
          reply.xselection.property = property;
        } else if (owned && r->target == utf8 && owned->len <= chunk) {
          XChangeProperty(d, r->requestor, property, utf8, 8, PropModeReplace, (unsigned char*)owned->data,
                          (int)owned->len);
          reply.xselection.property = property;
        } else if (owned && r->target == utf8 && ntransfers < kMaxTransfers) {
          long size = (long)owned->len;
          XSelectInput(d, r->requestor, PropertyChangeMask);
          XChangeProperty(d, r->requestor, property, incr, 32, PropModeReplace, (unsigned char*)&size, 1);
          ++*owned_refs;
          transfers[ntransfers++] = (Transfer){owned, owned_refs, r->requestor, property, 0};
          reply.xselection.property = property;
        }
        XSendEvent(d, r->requestor, False, NoEventMask, &reply);
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (int i = 0; i < ntransfers; ++i) {
          Transfer* t = &transfers[i];
          if (t->requestor != ev.xproperty.window || t->property != ev.xproperty.atom) continue;
          size_t n = t->text->len - t->sent < chunk ? t->text->len - t->sent : chunk;
          XChangeProperty(d, t->requestor, t->property, utf8, 8, PropModeReplace,
                          (unsigned char*)t->text->data + t->sent, (int)n);
          t->sent += n;
          if (n == 0) { /* the empty chunk went out: done */
            if (t->requestor != win) XSelectInput(d, t->requestor, NoEventMask);
            release(t->text, t->refs);
            transfers[i] = transfers[--ntransfers];
          }
          break;
        }
      }
    }
    if (read_state != kIdle && now_ns() > read_deadline) {
      /* An owner that never answered: give up on this read. */
      read_state = kIdle;
      free(reading->data);
      free(reading);
      reading = NULL;
      continue;
    }
    if (read_state == kIdle && presses_waiting > 0) continue;
    /* XPending above has flushed our requests; an XFlush here could move
     * events into the queue where poll would not see them. */
    struct pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {answers, POLLIN, 0}};
    const int wait_ms = read_state != kIdle ? (int)((read_deadline - now_ns()) / 1000000) + 1 : -1;
    if (poll(p, 2, wait_ms) < 0 && errno != EINTR) return 1;
    if (p[1].revents & POLLIN) {
      Buffer* answer = floor_answer(answers);
      if (answer) {
        release(owned, owned_refs);
        owned = answer;
        owned_refs = malloc(sizeof *owned_refs);
        *owned_refs = 1;
        XSetSelectionOwner(d, clipboard, win, CurrentTime);
        XFlush(d);
      }
    }
  }
}
