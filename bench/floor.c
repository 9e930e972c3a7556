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
#include <curl/curl.h>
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

typedef struct {
  char* data;
  size_t len;
  size_t cap;
} Buffer;

static void buffer_add(Buffer* b, const char* data, size_t n) {
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    while (b->len + n + 1 > cap) cap *= 2;
    char* grown = realloc(b->data, cap);
    if (!grown) abort();
    b->data = grown;
    b->cap = cap;
  }
  memcpy(b->data + b->len, data, n);
  b->len += n;
  b->data[b->len] = 0;
}

static void add_text(Buffer* b, const char* s) { buffer_add(b, s, strlen(s)); }

static int ignore_x_error(Display* d, XErrorEvent* e) {
  (void)d, (void)e;
  return 0; /* a requestor that went away mid-transfer is not our failure */
}

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* ---- the request thread: one curl handle for the program's life --------- */

static const char* g_model;
static CURL* g_curl;
static int g_answers[2]; /* request thread -> main thread: Buffer* per answer */

static pthread_mutex_t g_jobs_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_jobs_ready = PTHREAD_COND_INITIALIZER;
enum { kMaxJobs = 64 };
static Buffer* g_jobs[kMaxJobs]; /* clipboard texts waiting for their request */
static int g_njobs;

static void json_string(Buffer* b, const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  buffer_add(b, "\"", 1);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buffer_add(b, s + run, i - run);
    run = i + 1;
    char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    if (c == '"' || c == '\\') {
      esc[1] = (char)c;
      buffer_add(b, esc, 2);
    } else if (c == '\n') {
      buffer_add(b, "\\n", 2);
    } else {
      buffer_add(b, esc, 6);
    }
  }
  buffer_add(b, s + run, n - run);
  buffer_add(b, "\"", 1);
}

static void put_utf8(Buffer* b, unsigned long cp) {
  char u[4];
  size_t n;
  if (cp < 0x80)
    u[0] = (char)cp, n = 1;
  else if (cp < 0x800)
    u[0] = (char)(0xc0 | cp >> 6), u[1] = (char)(0x80 | (cp & 63)), n = 2;
  else if (cp < 0x10000)
    u[0] = (char)(0xe0 | cp >> 12), u[1] = (char)(0x80 | ((cp >> 6) & 63)), u[2] = (char)(0x80 | (cp & 63)),
    n = 3;
  else
    u[0] = (char)(0xf0 | cp >> 18), u[1] = (char)(0x80 | ((cp >> 12) & 63)),
    u[2] = (char)(0x80 | ((cp >> 6) & 63)), u[3] = (char)(0x80 | (cp & 63)), n = 4;
  buffer_add(b, u, n);
}

/* The text of the first "content" string of the answer, unescaped. */
static int answer_text(const Buffer* body, Buffer* out) {
  if (!body->data) return 0;
  const char* p = strstr(body->data, "\"content\"");
  if (!p) return 0;
  p += 9;
  while (*p == ' ' || *p == ':') ++p;
  if (*p++ != '"') return 0;
  const char* run = p;
  for (;; ++p) {
    if (!*p) return 0;
    if (*p == '"') break;
    if (*p != '\\') continue;
    buffer_add(out, run, (size_t)(p - run));
    char c = *++p;
    if (c == 'u') {
      if (!p[1] || !p[2] || !p[3] || !p[4]) return 0;
      unsigned long cp = strtoul((char[]){p[1], p[2], p[3], p[4], 0}, NULL, 16);
      p += 4;
      if (cp >= 0xd800 && cp < 0xdc00 && p[1] == '\\' && p[2] == 'u' && p[3] && p[4] && p[5] && p[6]) {
        unsigned long lo = strtoul((char[]){p[3], p[4], p[5], p[6], 0}, NULL, 16);
        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        p += 6;
      }
      put_utf8(out, cp);
    } else {
      const char* from = "nrtbf";
      const char* to = "\n\r\t\b\f";
      const char* k = strchr(from, c);
      char one = k && c ? to[k - from] : c;
      buffer_add(out, &one, 1);
    }
    run = p + 1;
  }
  buffer_add(out, run, (size_t)(p - run));
  if (!out->data) buffer_add(out, "", 0);
  return 1;
}

static size_t on_body(char* data, size_t size, size_t n, void* user) {
  buffer_add(user, data, size * n);
  return size * n;
}

static void ask(Buffer* clip) {
  Buffer request = {0}, body = {0};
  Buffer* answer = calloc(1, sizeof *answer);
  add_text(&request, "{\"model\":");
  json_string(&request, g_model, strlen(g_model));
  add_text(&request, ",\"messages\":[{\"role\":\"system\",\"content\":\"\"},{\"role\":\"user\",\"content\":");
  json_string(&request, clip->data, clip->len);
  add_text(&request, "}],\"temperature\":0.7}");

  curl_easy_setopt(g_curl, CURLOPT_POSTFIELDS, request.data);
  curl_easy_setopt(g_curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)request.len);
  curl_easy_setopt(g_curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(g_curl) == CURLE_OK) curl_easy_getinfo(g_curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200 && answer_text(&body, answer)) {
    if (write(g_answers[1], &answer, sizeof answer) == sizeof answer) answer = NULL;
  }
  if (answer) free(answer->data);
  free(answer);
  free(request.data);
  free(body.data);
}

static void* request_thread(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&g_jobs_lock);
    while (g_njobs == 0) pthread_cond_wait(&g_jobs_ready, &g_jobs_lock);
    Buffer* clip = g_jobs[0];
    memmove(g_jobs, g_jobs + 1, sizeof *g_jobs * (size_t)--g_njobs);
    pthread_mutex_unlock(&g_jobs_lock);
    ask(clip);
    free(clip->data);
    free(clip);
  }
  return NULL;
}

static void hand_to_request_thread(Buffer* clip) {
  pthread_mutex_lock(&g_jobs_lock);
  if (g_njobs < kMaxJobs) {
    g_jobs[g_njobs++] = clip;
    clip = NULL;
    pthread_cond_signal(&g_jobs_ready);
  }
  pthread_mutex_unlock(&g_jobs_lock);
  if (clip) {
    free(clip->data);
    free(clip);
  }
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

  static char endpoint[2048];
  snprintf(endpoint, sizeof endpoint, "%s/chat/completions", argv[2]);
  g_model = argv[4];
  char auth[1024];
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[3]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct curl_slist* headers = curl_slist_append(NULL, auth);
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  g_curl = curl_easy_init();
  if (!g_curl) return 1;
  curl_easy_setopt(g_curl, CURLOPT_URL, endpoint);
  curl_easy_setopt(g_curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(g_curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(g_curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(g_curl, CURLOPT_WRITEFUNCTION, on_body);
  if (pipe(g_answers) != 0) return 1;
  pthread_t thread;
  if (pthread_create(&thread, NULL, request_thread, NULL) != 0) return 1;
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
            hand_to_request_thread(reading);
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
          hand_to_request_thread(reading);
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
    struct pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {g_answers[0], POLLIN, 0}};
    const int wait_ms = read_state != kIdle ? (int)((read_deadline - now_ns()) / 1000000) + 1 : -1;
    if (poll(p, 2, wait_ms) < 0 && errno != EINTR) return 1;
    if (p[1].revents & POLLIN) {
      Buffer* answer;
      if (read(g_answers[0], &answer, sizeof answer) == sizeof answer) {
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
