/* The floor of a Wayland session: the least a resident program must do there
 * to answer a hotkey with the clipboard sent to a chat-completions server,
 * written straight on libwayland, sd-bus and libcurl. The X11 floor's
 * counterpart (floor.c).
 *
 *   wl_floor KEYS BASE_URL API_KEY MODEL
 *
 * KEYS is e.g. "ctrl+alt+m". Everything that can be set up once is: the
 * hotkey is an action of our own in kglobalaccel (Plasma's shortcut service,
 * on the session bus), one Wayland connection with one data-control device
 * reads the clipboard and owns the answer, and the request thread keeps one
 * curl handle (floor_request.c).
 *
 * Per press the main thread asks the selected offer for
 * "text/plain;charset=utf-8" and reads the pipe as it fills, hands the text
 * to the request thread, and then owns the answer through a data-control
 * source, writing it to every program that pastes, several at once, without
 * ever blocking. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include "floor_request.h"
#include "wl_selection.h"

/* Runs one poll loop over the Wayland socket, the session bus, the answer descriptor, the
   clipboard pipe and the pastes under way. A hotkey signal only raises presses_waiting; the loop
   turns that into a clipboard read, passes the finished text to floor_ask, and gives what
   floor_answer returns to own, which makes it the selection. Pastes then arrive as on_send
   callbacks that queue a Transfer for the loop to write. The callbacks run on the loop's thread,
   so the file's state needs no lock. */
static const char* kComponent = "quillmint-bench-floor";
static const char* kAction = "answer";

static struct wl_display* dpy;
static struct wl_seat* seat;
static struct zwlr_data_control_manager_v1* manager;
static struct zwlr_data_control_device_v1* device;

/* The answer we own, shared with the pastes still being written. */
typedef struct {
  Buffer* text;
  /* One reference for `owned` while we hold the selection, plus one for each Transfer still
     writing the text. */
  int refs;
} Shared;
static struct zwlr_data_control_source_v1* source;
static Shared* owned;

typedef struct {
  Shared* text;
  int fd;
  /* Bytes already written; the next write goes on from here. */
  size_t sent;
} Transfer;
enum { kMaxTransfers = 64 };
static Transfer transfers[kMaxTransfers];
static int ntransfers;

/* The clipboard read in progress: presses that come while one runs wait. */
static int reading_fd = -1;
static Buffer* reading;
static int presses_waiting;

/* Drops one reference, and the last holder frees the bytes, the Buffer and the Shared itself. NULL
   is accepted, so callers need not check whether an answer was owned. */
static void release(Shared* s) {
  if (s && --s->refs == 0) {
    free(s->text->data);
    free(s->text);
    free(s);
  }
}

static void on_global(void* data, struct wl_registry* r, uint32_t name, const char* interface,
                      uint32_t version) {
  (void)data;
  /* The first seat wins when several are announced. The manager is bound at version 2, the first
     with the primary selection event that selection_listener handles, so an older one is passed
     over and main reports no data-control. */
  if (!strcmp(interface, wl_seat_interface.name) && !seat)
    seat = wl_registry_bind(r, name, &wl_seat_interface, 1);
  else if (!strcmp(interface, zwlr_data_control_manager_v1_interface.name) && version >= 2)
    manager = wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 2);
}
static void on_global_remove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data, (void)r, (void)name;
}

static void on_send(void* data, struct zwlr_data_control_source_v1* s, const char* mime, int32_t fd) {
  (void)data, (void)mime;
  /* A request for a source we no longer own, or one beyond the 64 slots, is closed at once: the
     reader sees the end of an empty text instead of waiting. */
  if (s != source || !owned || ntransfers == kMaxTransfers) {
    close(fd);
    return;
  }
  /* The pipe's reader may be slow, and a blocking write here would hold up the hotkey and the
     other pastes. */
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  ++owned->refs;
  transfers[ntransfers++] = (Transfer){owned, fd, 0};
}
static void on_cancelled(void* data, struct zwlr_data_control_source_v1* s) {
  (void)data;
  /* Another program took the selection. Only our own reference goes; a Transfer half way through
     keeps the text alive until it ends. */
  if (s == source) {
    source = NULL;
    release(owned);
    owned = NULL;
  }
  zwlr_data_control_source_v1_destroy(s);
}
static const struct zwlr_data_control_source_v1_listener source_listener = {on_send, on_cancelled};

static void own(Buffer* answer) {
  /* Takes over `answer`. The old source is destroyed here, so no cancelled event for it will reach
     on_cancelled, and its text is released here instead; pastes of the old answer still finish
     from their own references. */
  if (source) zwlr_data_control_source_v1_destroy(source);
  release(owned);
  owned = malloc(sizeof *owned);
  *owned = (Shared){answer, 1};
  source = zwlr_data_control_manager_v1_create_data_source(manager);
  zwlr_data_control_source_v1_add_listener(source, &source_listener, NULL);
  zwlr_data_control_source_v1_offer(source, "text/plain;charset=utf-8");
  zwlr_data_control_source_v1_offer(source, "UTF8_STRING");
  zwlr_data_control_source_v1_offer(source, "text/plain");
  zwlr_data_control_device_v1_set_selection(device, source);
}

static void start_read(void) {
  /* The press is used up even if nothing is selected or no pipe can be made, so a press that
     cannot be served is not tried again. */
  --presses_waiting;
  if (!selected) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  zwlr_data_control_offer_v1_receive(selected, "text/plain;charset=utf-8", fds[1]);
  /* libwayland keeps its own duplicate of the descriptor for the request. Ours must go, or the
     read end would never report the end of the text. */
  close(fds[1]);
  reading_fd = fds[0];
  reading = calloc(1, sizeof *reading);
}

/* ---- the hotkey: an action of ours in kglobalaccel ----------------------- */

static int on_pressed(sd_bus_message* m, void* data, sd_bus_error* error) {
  (void)data, (void)error;
  const char *component = NULL, *action = NULL;
  /* The signal comes for any action of the component, so both names are compared. Only a count is
     kept here; the main loop starts the read once the previous one is over. */
  if (sd_bus_message_read(m, "ss", &component, &action) >= 0 && !strcmp(component, kComponent) &&
      !strcmp(action, kAction))
    ++presses_waiting;
  return 0;
}

/* Qt's key code for KEYS, as kglobalaccel keeps it. */
static int qt_key(const char* keys) {
  /* Modifiers are high bits and the key is its capital letter or digit, all or-ed together:
     "ctrl+alt+m" gives 0x04000000 | 0x08000000 | 0x4D = 0x0C00004D. An unknown part makes the
     whole result 0, which the caller takes as an error. */
  int code = 0;
  char buf[256];
  snprintf(buf, sizeof buf, "%s", keys);
  for (char* tok = strtok(buf, "+"); tok; tok = strtok(NULL, "+")) {
    if (!strcasecmp(tok, "ctrl"))
      code |= 0x04000000;
    else if (!strcasecmp(tok, "alt"))
      code |= 0x08000000;
    else if (!strcasecmp(tok, "shift"))
      code |= 0x02000000;
    else if (!strcasecmp(tok, "super"))
      code |= 0x10000000;
    else if (strlen(tok) == 1 && ((tok[0] >= 'a' && tok[0] <= 'z') || (tok[0] >= '0' && tok[0] <= '9')))
      code |= tok[0] >= 'a' ? tok[0] - 'a' + 'A' : tok[0];
    else
      return 0;
  }
  return code;
}

/* Registers the action, asks for the key, checks that it was granted and only then subscribes to
   the component's signal. A failure at any of these steps ends the process, so the caller gets a
   working bus. */
static sd_bus* bind_hotkey(const char* keys) {
  const int code = qt_key(keys);
  if (!code) {
    fprintf(stderr, "wl_floor: unknown key in %s\n", keys);
    exit(2);
  }
  sd_bus* bus = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *m = NULL, *reply = NULL;
  const char* path = NULL;
  if (sd_bus_open_user(&bus) < 0) goto failed;
  if (sd_bus_call_method(bus, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "doRegister",
                         &error, NULL, "as", 4, kComponent, kAction, "Benchmark floor", "Answer") < 0)
    goto failed;
  if (sd_bus_message_new_method_call(bus, &m, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                     "setShortcut") < 0 ||
      sd_bus_message_append(m, "as", 4, kComponent, kAction, "Benchmark floor", "Answer") < 0 ||
      sd_bus_message_append(m, "ai", 1, code) < 0 || sd_bus_message_append(m, "u", 2u | 4u) < 0 ||
      sd_bus_call(bus, m, 0, &error, &reply) < 0)
    goto failed;
  /* The reply holds the keys actually assigned, which may differ from those asked for. Starting at
     0 is enough to fail the comparison, since a valid code is never 0. */
  int given = 0;
  if (sd_bus_message_read(reply, "ai", 1, &given) < 0 || given != code) {
    fprintf(stderr, "wl_floor: kglobalaccel did not give us %s\n", keys);
    exit(1);
  }
  sd_bus_message_unref(reply);
  reply = NULL;
  if (sd_bus_call_method(bus, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "getComponent",
                         &error, &reply, "s", kComponent) < 0 ||
      sd_bus_message_read(reply, "o", &path) < 0)
    goto failed;
  if (sd_bus_match_signal(bus, NULL, "org.kde.kglobalaccel", path, "org.kde.kglobalaccel.Component",
                          "globalShortcutPressed", on_pressed, NULL) < 0)
    goto failed;
  /* `path` points into this reply, so the reply must outlive the match above. */
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return bus;
failed:
  fprintf(stderr, "wl_floor: kglobalaccel: %s\n", error.message ? error.message : "no session bus");
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: wl_floor KEYS BASE_URL API_KEY MODEL\n");
    return 2;
  }
  /* A program that closes its end in mid-paste then makes write fail with EPIPE, which ends that
     transfer and not the process. */
  signal(SIGPIPE, SIG_IGN);
  dpy = wl_display_connect(NULL);
  if (!dpy) {
    fprintf(stderr, "wl_floor: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(dpy);
  static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(dpy);
  if (!seat || !manager) {
    fprintf(stderr, "wl_floor: the compositor offers no data-control\n");
    return 1;
  }
  device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
  zwlr_data_control_device_v1_add_listener(device, &selection_listener, NULL);
  /* Brings in the current selection, so the first press already has an offer to read. */
  wl_display_roundtrip(dpy);
  sd_bus* bus = bind_hotkey(argv[1]);
  const int answers = floor_request_start(argv[2], argv[3], argv[4]);
  if (answers < 0) return 1;
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    /* Drained until nothing is left: messages sd-bus has already read no longer wake poll on its
       descriptor. */
    while (sd_bus_process(bus, NULL) > 0) {
    }
    if (reading_fd < 0 && presses_waiting > 0) start_read();
    while (wl_display_prepare_read(dpy) != 0) wl_display_dispatch_pending(dpy);
    /* Sends what the callbacks and start_read queued; without it the loop could sleep on a request
       that never left. */
    wl_display_flush(dpy);

    enum { kFixed = 4 };
    struct pollfd p[kFixed + kMaxTransfers];
    p[0] = (struct pollfd){wl_display_get_fd(dpy), POLLIN, 0};
    p[1] = (struct pollfd){sd_bus_get_fd(bus), (short)sd_bus_get_events(bus), 0};
    p[2] = (struct pollfd){answers, POLLIN, 0};
    /* poll ignores a negative descriptor, so this slot is idle while no read runs. */
    p[3] = (struct pollfd){reading_fd, POLLIN, 0};
    for (int i = 0; i < ntransfers; ++i) p[kFixed + i] = (struct pollfd){transfers[i].fd, POLLOUT, 0};
    /* The dispatch below can add transfers that have no entry in `p`; the write loop must stop at
       this count. */
    const int n = ntransfers;
    /* When start_read gave up and more presses wait, the timeout is 0 so that the next is taken at
       once; otherwise there is nothing to do before an event. After EINTR the revents are still
       the zeros set above. */
    if (poll(p, (nfds_t)(kFixed + n), presses_waiting > 0 && reading_fd < 0 ? 0 : -1) < 0 && errno != EINTR) {
      wl_display_cancel_read(dpy);
      return 1;
    }
    /* A successful prepare_read must be ended by either a read or a cancel. */
    if (p[0].revents & POLLIN) {
      if (wl_display_read_events(dpy) != 0) return 1;
    } else {
      wl_display_cancel_read(dpy);
    }
    wl_display_dispatch_pending(dpy);

    if (reading_fd >= 0 && (p[3].revents & (POLLIN | POLLHUP))) {
      char chunk[65536];
      ssize_t got;
      while ((got = read(reading_fd, chunk, sizeof chunk)) > 0) buffer_add(reading, chunk, (size_t)got);
      /* 0 is the writer's end of text. EAGAIN only means the pipe is empty for now, so the read
         stays open for the next round. */
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        close(reading_fd);
        reading_fd = -1;
        if (reading->len > 0) {
          floor_ask(reading);
        } else {
          free(reading->data);
          free(reading);
        }
        reading = NULL;
      }
    }
    if (p[2].revents & POLLIN) {
      Buffer* answer = floor_answer(answers);
      if (answer) own(answer);
    }
    /* Goes backwards because a finished slot is filled with the last one. With 3 transfers and
       slot 1 done, slot 2 moves into 1 and has already had its turn. */
    for (int i = n - 1; i >= 0; --i) {
      if (!p[kFixed + i].revents) continue;
      Transfer* t = &transfers[i];
      const Buffer* text = t->text->text;
      ssize_t wrote = write(t->fd, text->data + t->sent, text->len - t->sent);
      if (wrote > 0) t->sent += (size_t)wrote;
      if (t->sent == text->len || (wrote < 0 && errno != EAGAIN && errno != EINTR)) {
        close(t->fd);
        release(t->text);
        transfers[i] = transfers[--ntransfers];
      }
    }
  }
}
