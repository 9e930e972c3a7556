// Global hotkeys through passive key grabs on the root window. The service
// owns a Display connection that only its thread ever touches; the shared
// base hands it requests, and other threads wake it with a byte on a pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>

#include "platform/hotkey_grammar.h"
#include "platform/hotkey_service_base.h"
#include "platform/x11/x11_services.h"
#include "platform/x11/x_error_trap.h"

namespace platform {
namespace {

// The modifiers a hotkey may name; everything else in an event's state
// (CapsLock, NumLock, mouse buttons) is ignored when matching.
constexpr unsigned kMatchedMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(unsigned mods) {
  unsigned x = 0;
  if (mods & kModCtrl) x |= ControlMask;
  if (mods & kModShift) x |= ShiftMask;
  if (mods & kModAlt) x |= Mod1Mask;
  if (mods & kModSuper) x |= Mod4Mask;
  return x;
}

KeySym keysym_for(const std::string& key) {
  if (key.size() == 1) return static_cast<KeySym>(static_cast<unsigned char>(key[0]));  // a-z, 0-9: Latin-1
  if (key[0] == 'f' && key.size() <= 3 && key[1] >= '0' && key[1] <= '9')
    return XK_F1 + static_cast<KeySym>(std::stoi(key.substr(1)) - 1);
  static const std::pair<const char*, KeySym> table[] = {
      {"space", XK_space},
      {"enter", XK_Return},
      {"tab", XK_Tab},
      {"escape", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"page_up", XK_Prior},
      {"page_down", XK_Next},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"minus", XK_minus},
      {"equal", XK_equal},
      {"bracketleft", XK_bracketleft},
      {"bracketright", XK_bracketright},
      {"semicolon", XK_semicolon},
      {"apostrophe", XK_apostrophe},
      {"comma", XK_comma},
      {"period", XK_period},
      {"slash", XK_slash},
      {"backslash", XK_backslash},
      {"grave", XK_grave},
      {"plus", XK_plus},
  };
  for (const auto& [name, sym] : table)
    if (key == name) return sym;
  return NoSymbol;
}

// Grab errors are told apart by request serial, so one round trip settles a
// whole batch of grabs.
using GrabErrorTrap = x11::XErrorTrap;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};

class X11HotkeyService final : public HotkeyServiceBase {
 public:
  explicit X11HotkeyService(std::unique_ptr<Display, DisplayCloser> dpy) : dpy_(std::move(dpy)) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("The hotkey service could not make its wake-up pipe: ") +
                               std::strerror(errno) + ".");
    wake_read_ = Fd(fds[0]);
    wake_write_ = Fd(fds[1]);

    // Held keys then repeat as press, press, ..., release, so a repeat is
    // simply a press of a key that is already down.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_.get(), True, &supported);
    detectable_repeat_ = supported == True;
    num_lock_mask_ = num_lock_mask();
    choose_lock_variants();
    XFlush(dpy_.get());

    start();
  }

  ~X11HotkeyService() override { stop(); }

 private:
  std::optional<NativeKey> native_key(const ParsedHotkey& key) override {
    const KeySym sym = keysym_for(key.key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_.get(), sym);
    if (code == 0) return std::nullopt;
    return NativeKey{code, x_modifiers(key.modifiers)};
  }

  // All grabs go out before one round trip; a key's errors are found by the
  // serials of its own requests, and everything from the first failing key
  // on is released again.
  GrabOutcome grab(const std::vector<NativeKey>& keys) override {
    struct Serials {
      unsigned long first, last;
    };
    std::vector<Serials> serials;
    serials.reserve(keys.size());
    const Window root = DefaultRootWindow(dpy_.get());
    GrabErrorTrap trap(dpy_.get());
    for (const NativeKey& k : keys) {
      const unsigned long first = NextRequest(dpy_.get());
      for (unsigned lock : lock_masks_)
        XGrabKey(dpy_.get(), k.code, k.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
      serials.push_back({first, NextRequest(dpy_.get()) - 1});
    }
    trap.sync();

    GrabOutcome outcome;
    outcome.grabbed = keys.size();
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (const XErrorEvent* err = trap.first_error(serials[j].first, serials[j].last)) {
        outcome.grabbed = j;
        outcome.taken_elsewhere = err->error_code == BadAccess && err->request_code == X_GrabKey;
        outcome.os_error = "X error " + std::to_string(err->error_code);
        break;
      }
    }
    // Some variants of the failing key may have succeeded; none may stay.
    for (std::size_t j = outcome.grabbed; j < keys.size(); ++j)
      for (unsigned lock : lock_masks_) XUngrabKey(dpy_.get(), keys[j].code, keys[j].mods | lock, root);
    return outcome;
  }

  void ungrab(const std::vector<NativeKey>& keys) override {
    const Window root = DefaultRootWindow(dpy_.get());
    for (const NativeKey& k : keys)
      for (unsigned lock : lock_masks_) XUngrabKey(dpy_.get(), k.code, k.mods | lock, root);
    // A release that the old grabs would have caught may now go elsewhere.
    held_.clear();
    XFlush(dpy_.get());
  }

  void wake() override {
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
  }

  void event_loop() override {
    loop_ready();
    while (serve_requests()) {
      // Events may already sit in Xlib's queue (read during a grab's XSync);
      // poll() would not see them, so drain before sleeping.
      for (;;) {
        while (XPending(dpy_.get()) > 0) {
          XEvent ev;
          XNextEvent(dpy_.get(), &ev);
          dispatch(ev);
        }
        // One layout switch sends several notifications: the grabs move
        // once they are all read.
        if (!keyboard_changed_) break;
        keyboard_changed_ = false;
        remap_registrations();
      }

      pollfd fds[2] = {{ConnectionNumber(dpy_.get()), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        // Drained before the queue is read, so a request queued after this
        // point always leaves a byte for the next poll().
        char buf[64];
        while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
        }
      }
    }
    XSync(dpy_.get(), False);
  }

  unsigned num_lock_mask() {
    unsigned num_lock = 0;
    KeyCode num_code = XKeysymToKeycode(dpy_.get(), XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(dpy_.get())) {
      for (int mod = 0; mod < 8 && num_code != 0; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
          if (map->modifiermap[mod * map->max_keypermod + k] == num_code) num_lock = 1u << mod;
      XFreeModifiermap(map);
    }
    return num_lock == LockMask ? 0 : num_lock;
  }

  // A grab is exact about modifiers, so CapsLock and NumLock need grabs of
  // their own. Grabbing every lock combination (four grabs a hotkey) makes
  // the server's work grow with the square of the grabs, so where XKB tells
  // us the lock state we grab only the combination in force and move the
  // grabs when a lock changes; without XKB all four are grabbed.
  void choose_lock_variants() {
    const unsigned locks = LockMask | num_lock_mask_;
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbStateRec st{};
    follow_locks_ = XkbQueryExtension(dpy_.get(), &opcode, &xkb_event_base_, &error_base, &major, &minor) &&
                    XkbSelectEventDetails(dpy_.get(), XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask,
                                          XkbModifierLockMask) &&
                    XkbGetState(dpy_.get(), XkbUseCoreKbd, &st) == Success;
    if (follow_locks_) {
      lock_masks_ = {st.locked_mods & locks};
    } else {
      lock_masks_ = {0, LockMask};
      if (num_lock_mask_ != 0)
        lock_masks_.insert(lock_masks_.end(), {num_lock_mask_, num_lock_mask_ | LockMask});
    }
  }

  void follow_locks(unsigned locked_mods) {
    const unsigned locks = locked_mods & (LockMask | num_lock_mask_);
    if (lock_masks_.size() == 1 && lock_masks_[0] == locks) return;
    const Window root = DefaultRootWindow(dpy_.get());
    // A combination another program holds in the new lock state just stays
    // unavailable until the locks change back.
    GrabErrorTrap trap(dpy_.get());
    for (const NativeKey& k : bound_keys()) {
      for (unsigned lock : lock_masks_) XUngrabKey(dpy_.get(), k.code, k.mods | lock, root);
      XGrabKey(dpy_.get(), k.code, k.mods | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    lock_masks_ = {locks};
  }

  void dispatch(XEvent& ev) {
    if (follow_locks_ && ev.type == xkb_event_base_) {
      const auto* xkb = reinterpret_cast<const XkbEvent*>(&ev);
      if (xkb->any.xkb_type == XkbStateNotify) follow_locks(xkb->state.locked_mods);
      return;
    }
    if (ev.type == MappingNotify) {
      // Our grabs are on key codes; a new layout puts the keys' symbols on
      // other codes, or on none.
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingKeyboard) keyboard_changed_ = true;
      return;
    }
    if (ev.type == KeyRelease) {
      // Without detectable autorepeat the server sends release+press pairs
      // with one timestamp; such a release does not end the hold.
      // (Only then: a quick real release and press may share a timestamp.)
      if (!detectable_repeat_ && XEventsQueued(dpy_.get(), QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(dpy_.get(), &next);
        if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time)
          return;
      }
      held_.erase(ev.xkey.keycode);
      return;
    }
    if (ev.type != KeyPress) return;
    // A copy: the callback may rebind, which replaces the table.
    std::function<void()> callback = callback_for(NativeKey{ev.xkey.keycode, ev.xkey.state & kMatchedMask});
    // Only our own combinations are tracked: their release is sure to reach
    // us (it ends the grab), while other keys pressed during the grab may be
    // released after it, into another window.
    if (!callback) return;
    if (!held_.insert(ev.xkey.keycode).second) return;  // autorepeat
    callback();
  }

  std::unique_ptr<Display, DisplayCloser> dpy_;
  Fd wake_read_, wake_write_;
  // The lock combinations every hotkey is grabbed with.
  std::vector<unsigned> lock_masks_;
  unsigned num_lock_mask_ = 0;
  bool follow_locks_ = false;
  int xkb_event_base_ = -1;
  bool detectable_repeat_ = false;
  // Touched by the service thread only.
  std::set<unsigned> held_;
  bool keyboard_changed_ = false;
};

}  // namespace

std::unique_ptr<HotkeyService> x11::make_hotkey_service() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* name = XDisplayName(nullptr);
    throw std::runtime_error(std::string("The hotkey service could not open the X display \"") +
                             (name ? name : "") + "\".");
  }
  return std::make_unique<X11HotkeyService>(std::unique_ptr<Display, DisplayCloser>(dpy));
}

}  // namespace platform
