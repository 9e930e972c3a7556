/*
 * Gives tests two Wayland clients with a connection each: one injects key events through the
 * fake-input protocol, the other maps a small window and records focus and key presses. The
 * keyboard works on the caller's thread and waits for the compositor with round trips. The
 * window's constructor dispatches by itself until the first configure has been answered with a
 * frame, then hands the display to a thread. That thread's callbacks set the focus flag, read
 * under a mutex, and the atomic press count; the destructor stops the thread before it destroys
 * the objects.
 */
#include "support/wayland_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake-input-client-protocol.h"
#include "support/wayland_loop.h"
#include "xdg-shell-client-protocol.h"

namespace qm_test {
namespace {

wl_display* connect_display() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) throw std::runtime_error("the test could not reach the Wayland display");
  return display;
}

// Binds at the lower of the two versions, since asking for more than the compositor offers is a
// protocol error: offered 7 and wanted 5 gives 5, offered 3 gives 3.
template <typename T>
T* bind(wl_registry* registry, uint32_t name, const wl_interface* interface, uint32_t offered,
        uint32_t wanted) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, offered < wanted ? offered : wanted));
}

}  // namespace

// ---- FakeKeyboard

struct FakeKeyboard::State {
  wl_display* display = nullptr;
  org_kde_kwin_fake_input* fake = nullptr;
};

FakeKeyboard::FakeKeyboard() : s_(std::make_unique<State>()) {
  s_->display = connect_display();
  wl_registry* registry = wl_display_get_registry(s_->display);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
        auto* s = static_cast<State*>(data);
        // The keyboard_key request exists from version 4 on, so an older interface counts as
        // missing.
        if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
          s->fake = bind<org_kde_kwin_fake_input>(r, name, &org_kde_kwin_fake_input_interface, version, 4);
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry_add_listener(registry, &listener, s_.get());
  wl_display_roundtrip(s_->display);
  wl_registry_destroy(registry);
  if (!s_->fake) {
    // The destructor doesn't run when a constructor throws, so the connection is closed here.
    wl_display_disconnect(s_->display);
    throw std::runtime_error(
        "the compositor offers no fake input (kwin needs KWIN_WAYLAND_NO_PERMISSION_CHECKS=1)");
  }
  org_kde_kwin_fake_input_authenticate(s_->fake, "Quillmint tests", "types the keys of hotkey tests");
  wl_display_roundtrip(s_->display);
}

FakeKeyboard::~FakeKeyboard() {
  // The interface has no destructor request: the connection's end frees it.
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(s_->fake));
  wl_display_disconnect(s_->display);
}

// Only queues the request; the callers' round trip sends it and waits until the compositor has
// handled it.
void FakeKeyboard::send(uint32_t key, uint32_t state) {
  org_kde_kwin_fake_input_keyboard_key(s_->fake, key, state);
}

// For ctrl, alt, 5 the order is ctrl, alt and 5 down, then 5, alt and ctrl up, so the modifiers
// are still held when the last key goes up. One round trip covers the whole batch.
void FakeKeyboard::tap(std::initializer_list<uint32_t> keys) {
  for (uint32_t k : keys) send(k, WL_KEYBOARD_KEY_STATE_PRESSED);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) send(*it, WL_KEYBOARD_KEY_STATE_RELEASED);
  wl_display_roundtrip(s_->display);
}

// The key stays down until release() is called with the same code.
void FakeKeyboard::press(uint32_t key) {
  send(key, WL_KEYBOARD_KEY_STATE_PRESSED);
  wl_display_roundtrip(s_->display);
}

void FakeKeyboard::release(uint32_t key) {
  send(key, WL_KEYBOARD_KEY_STATE_RELEASED);
  wl_display_roundtrip(s_->display);
}

// ---- FocusWindow

struct FocusWindow::State {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* shell_surface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_buffer* buffer = nullptr;
  // Set by the first configure; ends the constructor's dispatch loop and keeps later configures
  // from drawing again.
  bool drawn = false;

  std::thread thread;
  int stop_pipe[2] = {-1, -1};

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool focused = false;
  std::atomic<unsigned> presses{0};

  void set_focus(bool f) {
    {
      std::lock_guard lock(mutex);
      focused = f;
    }
    changed.notify_all();
  }

  // A plain grey frame, so the window is mapped (a surface without a buffer
  // never is).
  void draw(int width, int height) {
    // XRGB8888 takes four bytes a pixel: 320 by 240 gives a stride of 1280 and a size of 307200.
    const int stride = width * 4, size = stride * height;
    const int fd = memfd_create("quillmint-focus-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) throw std::runtime_error("no shared memory for the test window");
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels != MAP_FAILED) {
      // The same value in every byte makes red, green and blue equal. Should the mapping fail, the
      // zeroed memory still serves as a black frame.
      std::memset(pixels, 0x80, size);
      munmap(pixels, size);
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland duplicates the descriptor when it
    // queues the request, so both can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, width, height);
    wl_surface_commit(surface);
    drawn = true;
  }

  void serve() { serve_until_stopped(display, stop_pipe[0]); }
};

FocusWindow::FocusWindow(const std::string& title) : s_(std::make_unique<State>()) {
  State* s = s_.get();
  s->display = connect_display();
  wl_registry* registry = wl_display_get_registry(s->display);
  static const wl_registry_listener registry_listener = {
      [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
        auto* s = static_cast<State*>(data);
        if (std::strcmp(interface, wl_compositor_interface.name) == 0)
          s->compositor = bind<wl_compositor>(r, name, &wl_compositor_interface, version, 4);
        else if (std::strcmp(interface, wl_shm_interface.name) == 0)
          s->shm = bind<wl_shm>(r, name, &wl_shm_interface, version, 1);
        else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
          s->wm_base = bind<xdg_wm_base>(r, name, &xdg_wm_base_interface, version, 1);
        else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
          s->seat = bind<wl_seat>(r, name, &wl_seat_interface, version, 5);
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry_add_listener(registry, &registry_listener, s);
  wl_display_roundtrip(s->display);
  wl_registry_destroy(registry);
  if (!s->compositor || !s->shm || !s->wm_base || !s->seat) {
    wl_display_disconnect(s->display);
    throw std::runtime_error("the compositor lacks what a plain window needs");
  }

  static const xdg_wm_base_listener wm_listener = {
      [](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); },
  };
  xdg_wm_base_add_listener(s->wm_base, &wm_listener, s);

  // The keymap's descriptor belongs to the receiver and is closed unread. Keys already down when
  // the focus arrives come in the enter event's array, which is ignored, so they don't count as
  // presses.
  static const wl_keyboard_listener keyboard_listener = {
      [](void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); },
      [](void* data, wl_keyboard*, uint32_t, wl_surface* surface, wl_array*) {
        auto* s = static_cast<State*>(data);
        if (surface == s->surface) s->set_focus(true);
      },
      [](void* data, wl_keyboard*, uint32_t, wl_surface*) { static_cast<State*>(data)->set_focus(false); },
      [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t state) {
        if (state == WL_KEYBOARD_KEY_STATE_PRESSED) ++static_cast<State*>(data)->presses;
      },
      [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
      [](void*, wl_keyboard*, int32_t, int32_t) {},
  };
  static const wl_seat_listener seat_listener = {
      [](void* data, wl_seat* seat, uint32_t caps) {
        auto* s = static_cast<State*>(data);
        // Capabilities can be announced more than once; the first keyboard is kept.
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s->keyboard) {
          s->keyboard = wl_seat_get_keyboard(seat);
          wl_keyboard_add_listener(s->keyboard, &keyboard_listener, s);
        }
      },
      [](void*, wl_seat*, const char*) {},
  };
  wl_seat_add_listener(s->seat, &seat_listener, s);

  s->surface = wl_compositor_create_surface(s->compositor);
  s->shell_surface = xdg_wm_base_get_xdg_surface(s->wm_base, s->surface);
  static const xdg_surface_listener surface_listener = {
      [](void* data, xdg_surface* surface, uint32_t serial) {
        auto* s = static_cast<State*>(data);
        // The configure has to be acknowledged before the commit in draw(), which attaches the
        // first buffer.
        xdg_surface_ack_configure(surface, serial);
        if (!s->drawn) s->draw(320, 240);
      },
  };
  xdg_surface_add_listener(s->shell_surface, &surface_listener, s);
  s->toplevel = xdg_surface_get_toplevel(s->shell_surface);
  static const xdg_toplevel_listener toplevel_listener = {
      [](void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {},
      [](void*, xdg_toplevel*) {},
      [](void*, xdg_toplevel*, int32_t, int32_t) {},
      [](void*, xdg_toplevel*, wl_array*) {},
  };
  xdg_toplevel_add_listener(s->toplevel, &toplevel_listener, s);
  xdg_toplevel_set_title(s->toplevel, title.c_str());
  xdg_toplevel_set_app_id(s->toplevel, "quillmint-test-focus");
  // This commit has no buffer: it asks the compositor for the first configure, and attaching one
  // earlier is a protocol error.
  wl_surface_commit(s->surface);
  // The surface listener sets `drawn` from inside the dispatch; a negative result means the
  // connection broke.
  while (!s->drawn && wl_display_dispatch(s->display) >= 0) {
  }
  if (!s->drawn) {
    wl_display_disconnect(s->display);
    throw std::runtime_error("the test window was never configured");
  }
  wl_display_flush(s->display);

  if (pipe2(s->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the test window");
  s->thread = std::thread([s] { s->serve(); });
}

// The thread is joined first, so that it can't dispatch on objects being destroyed. xdg-shell then
// fixes the order: toplevel before xdg_surface, that before its wl_surface, and wm_base after its
// surfaces.
FocusWindow::~FocusWindow() {
  State* s = s_.get();
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(s->stop_pipe[1], &byte, 1);
  s->thread.join();
  close(s->stop_pipe[0]);
  close(s->stop_pipe[1]);
  // The release request came with version 3 of wl_keyboard; below that only the local proxy can be
  // freed.
  if (s->keyboard && wl_keyboard_get_version(s->keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
    wl_keyboard_release(s->keyboard);
  else if (s->keyboard)
    wl_keyboard_destroy(s->keyboard);
  xdg_toplevel_destroy(s->toplevel);
  xdg_surface_destroy(s->shell_surface);
  wl_surface_destroy(s->surface);
  if (s->buffer) wl_buffer_destroy(s->buffer);
  xdg_wm_base_destroy(s->wm_base);
  wl_seat_destroy(s->seat);
  wl_shm_destroy(s->shm);
  wl_compositor_destroy(s->compositor);
  wl_display_disconnect(s->display);
}

// Returns at once if the focus is already there, and false after ten seconds without it.
bool FocusWindow::wait_for_focus() {
  std::unique_lock lock(s_->mutex);
  return s_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return s_->focused; });
}

bool FocusWindow::has_focus() const {
  std::lock_guard lock(s_->mutex);
  return s_->focused;
}

// A running total since the window was made; releases aren't counted.
unsigned FocusWindow::presses_seen() const { return s_->presses; }

}  // namespace qm_test
