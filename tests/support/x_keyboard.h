#pragma once
// Test helpers for hotkey tests on a real X server: a second client that
// types through XTest (seen by grabs like real keys) or grabs keys itself,
// a counter of callback calls to wait on, and a wait for the service to have
// handled what was sent to it.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <iterator>
#include <stdexcept>

#include "platform/hotkey_service.h"
#include "support/press_counter.h"

namespace qm_test {

// An X client of its own, as another program on the desktop would be.
class XClient {
 public:
  XClient() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) throw std::runtime_error("the test could not open the X display");
  }
  ~XClient() { XCloseDisplay(dpy_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return dpy_; }
  KeyCode code(KeySym sym) const { return XKeysymToKeycode(dpy_, sym); }

  // Presses the keys in order, then releases them in reverse, and waits until
  // the server has taken them all.
  void tap(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(dpy_, code(k), True, CurrentTime);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
      XTestFakeKeyEvent(dpy_, code(*it), False, CurrentTime);
    XSync(dpy_, False);
  }
  void press(KeySym k) {
    XTestFakeKeyEvent(dpy_, code(k), True, CurrentTime);
    XSync(dpy_, False);
  }
  void release(KeySym k) {
    XTestFakeKeyEvent(dpy_, code(k), False, CurrentTime);
    XSync(dpy_, False);
  }

  // A passive grab on the root, as another hotkey program would hold it.
  // Returns false when the server refused it (BadAccess).
  bool grab(KeySym k, unsigned mods) {
    error_seen() = false;
    XSync(dpy_, False);
    XErrorHandler previous = XSetErrorHandler(&XClient::record_error);
    XGrabKey(dpy_, code(k), mods, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    return !error_seen();
  }
  void ungrab(KeySym k, unsigned mods) {
    XUngrabKey(dpy_, code(k), mods, DefaultRootWindow(dpy_));
    XSync(dpy_, False);
  }

  unsigned pointer_state() {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }

 private:
  static bool& error_seen() {
    static bool seen = false;
    return seen;
  }
  static int record_error(Display*, XErrorEvent*) {
    error_seen() = true;
    return 0;
  }
  Display* dpy_;
};

// Returns once `service` has handled every event the X server sent it before
// the call: a press sent through XClient (which waits for the server to take
// it) has reached its callback by then, or never will, and a lock change has
// moved the grabs. The X11 service reads its connection and handles what came
// between any two requests it serves, so the second of two requests (empty
// batches, which change nothing) is answered only after that.
inline void handled_by(platform::HotkeyService& service) {
  service.register_hotkeys({});
  service.register_hotkeys({});
}

}  // namespace qm_test
