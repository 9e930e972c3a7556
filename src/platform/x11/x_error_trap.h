#pragma once
// Xlib has one error handler per process, and Qt installs its own for the UI
// thread's connection. While a trap is set, errors of its own display are
// collected and everything else goes on to whoever was there before. One
// trap at a time in the process: the mutex keeps the save/restore of the
// handler from interleaving between threads.

#include <X11/Xlib.h>

#include <mutex>
#include <vector>

namespace platform::x11 {

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* dpy) : lock_(mutex()), dpy_(dpy) {
    XSync(dpy_, False);
    state().dpy = dpy_;
    state().errors.clear();
    previous_ = XSetErrorHandler(&XErrorTrap::handle);
    state().previous = previous_;
  }
  ~XErrorTrap() {
    XSync(dpy_, False);
    XSetErrorHandler(previous_);
    state().dpy = nullptr;
    state().previous = nullptr;
    state().errors.clear();
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for every request so far to be answered.
  void sync() { XSync(dpy_, False); }

  // The first error of a request whose serial lies in [first, last].
  const XErrorEvent* first_error(unsigned long first, unsigned long last) const {
    for (const XErrorEvent& e : state().errors)
      if (e.serial >= first && e.serial <= last) return &e;
    return nullptr;
  }
  bool any_error() const { return !state().errors.empty(); }

 private:
  struct State {
    Display* dpy = nullptr;
    std::vector<XErrorEvent> errors;
    XErrorHandler previous = nullptr;
  };
  static State& state() {
    static State s;
    return s;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int handle(Display* dpy, XErrorEvent* e) {
    State& s = state();
    if (dpy != s.dpy) return s.previous ? s.previous(dpy, e) : 0;
    s.errors.push_back(*e);
    return 0;
  }

  std::unique_lock<std::mutex> lock_;
  Display* dpy_;
  XErrorHandler previous_ = nullptr;
};

}  // namespace platform::x11
