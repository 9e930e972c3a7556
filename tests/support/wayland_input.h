#pragma once
// Test helpers for a Wayland desktop (scripts/with-wayland-desktop), each a
// Wayland client of its own, as another program on the desktop would be:
//  - FakeKeyboard types through the compositor's fake-input protocol, which
//    reaches global shortcuts like a real keyboard does;
//  - FocusWindow is a native window that takes the keyboard focus and keeps
//    it, so nothing can pass only because one of our own windows is focused.
// Keys are Linux input event codes (KEY_* of <linux/input-event-codes.h>).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

struct wl_display;

namespace qm_test {

class FakeKeyboard {
 public:
  // Throws std::runtime_error when the display can't be reached or the
  // compositor offers no fake input.
  FakeKeyboard();
  ~FakeKeyboard();
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  // Presses the keys in order, releases them in reverse, and returns once
  // the compositor has taken them all.
  void tap(std::initializer_list<uint32_t> keys);
  void press(uint32_t key);
  void release(uint32_t key);

 private:
  void send(uint32_t key, uint32_t state);
  struct State;
  std::unique_ptr<State> s_;
};

class FocusWindow {
 public:
  // Maps a window titled `title` and serves it on a thread of its own.
  explicit FocusWindow(const std::string& title = "Focus holder");
  ~FocusWindow();
  FocusWindow(const FocusWindow&) = delete;
  FocusWindow& operator=(const FocusWindow&) = delete;

  // True once the window has the keyboard focus; waits generously for it.
  bool wait_for_focus();
  bool has_focus() const;
  // Key presses the window was sent while it had the focus.
  unsigned presses_seen() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qm_test
