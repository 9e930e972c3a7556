// The X11 hotkey service against a real X server (Xvfb): presses come from
// XTest on a second connection, conflicts from a second client's grabs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include "platform/hotkey_service.h"
#include "platform/x11/x11_services.h"
#include "support/x_keyboard.h"

namespace {

using qm_test::handled_by;
using qm_test::PressCounter;
using qm_test::XClient;

class X11HotkeyService : public ::testing::Test {
 protected:
  void SetUp() override { service = platform::x11::make_hotkey_service(); }

  std::function<void()> counting() {
    return [this] { presses.hit(); };
  }
  void tap_ctrl_alt(KeySym key) { keyboard.tap({XK_Control_L, XK_Alt_L, key}); }

  XClient keyboard;
  PressCounter presses;
  std::unique_ptr<platform::HotkeyService> service;
};

// The NumLock modifier of Xvfb's default keymap.
constexpr unsigned kNumLock = Mod2Mask;

TEST_F(X11HotkeyService, APressFiresOnceOnTheServiceThreadAndOnlyForItsOwnModifiers) {
  service->register_hotkey("ctrl+alt+k", counting());

  keyboard.tap({XK_Control_L, XK_k});                        // missing alt
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_k});  // an extra shift
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_l});              // another key
  tap_ctrl_alt(XK_k);
  ASSERT_TRUE(presses.wait_for(1));
  handled_by(*service);
  ASSERT_EQ(presses.count(), 1u);

  tap_ctrl_alt(XK_k);
  ASSERT_TRUE(presses.wait_for(2));
  auto threads = presses.threads();
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
}

TEST_F(X11HotkeyService, FiresWhateverTheLockKeysAre) {
  service->register_hotkey("ctrl+alt+k", counting());
  const std::vector<std::vector<KeySym>> locks = {{XK_Caps_Lock}, {XK_Num_Lock}, {XK_Caps_Lock, XK_Num_Lock}};
  size_t expected = 0;
  for (const auto& on : locks) {
    for (KeySym k : on) keyboard.tap({k});
    handled_by(*service);  // the service has moved its grabs to the new lock state
    const unsigned state = keyboard.pointer_state();
    ASSERT_EQ(state & (LockMask | kNumLock), (on.size() == 2          ? (LockMask | kNumLock)
                                              : on[0] == XK_Caps_Lock ? LockMask
                                                                      : kNumLock));
    tap_ctrl_alt(XK_k);
    EXPECT_TRUE(presses.wait_for(++expected)) << "locks " << state;
    for (KeySym k : on) keyboard.tap({k});
    handled_by(*service);
  }
  ASSERT_EQ(keyboard.pointer_state() & (LockMask | kNumLock), 0u);
}

// Counts the presses of one key the server delivers to any client, its own
// autorepeat's included, through the RECORD extension.
class DeliveredPresses {
 public:
  explicit DeliveredPresses(KeyCode code) : code_(code) {
    XRecordClientSpec all = XRecordAllClients;
    XRecordRange* range = XRecordAllocRange();
    range->delivered_events.first = KeyPress;
    range->delivered_events.last = KeyPress;
    context_ = XRecordCreateContext(control_.display(), 0, &all, 1, &range, 1);
    XFree(range);
    XSync(control_.display(), False);
    if (!XRecordEnableContextAsync(data_.display(), context_, &DeliveredPresses::intercept,
                                   reinterpret_cast<XPointer>(this)))
      throw std::runtime_error("the X server does not record");
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd fd{ConnectionNumber(data_.display()), POLLIN, 0};
        ::poll(&fd, 1, 20);
        XRecordProcessReplies(data_.display());
      }
    });
  }
  ~DeliveredPresses() {
    XRecordDisableContext(control_.display(), context_);
    XSync(control_.display(), False);
    stop_ = true;
    reader_.join();
    XRecordFreeContext(control_.display(), context_);
  }
  // True once at least `n` presses have been delivered.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  static void intercept(XPointer self, XRecordInterceptData* data) {
    auto* me = reinterpret_cast<DeliveredPresses*>(self);
    if (data->category == XRecordFromServer && data->data_len > 0 && (data->data[0] & 0x7f) == KeyPress &&
        data->data[1] == me->code_) {
      std::lock_guard lock(me->mutex_);
      ++me->count_;
      me->cv_.notify_all();
    }
    XRecordFreeData(data);
  }

  const KeyCode code_;
  XClient control_, data_;
  XRecordContext context_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t count_ = 0;
};

TEST_F(X11HotkeyService, AHeldKeyFiresOnceUntilItIsReleased) {
  // The server's own autorepeat, made fast, sends presses while k is held.
  unsigned delay = 0, interval = 0;
  XkbGetAutoRepeatRate(keyboard.display(), XkbUseCoreKbd, &delay, &interval);
  XkbSetAutoRepeatRate(keyboard.display(), XkbUseCoreKbd, 20, 10);
  XSync(keyboard.display(), False);

  service->register_hotkey("ctrl+alt+k", counting());
  DeliveredPresses delivered(keyboard.code(XK_k));
  keyboard.press(XK_Control_L);
  keyboard.press(XK_Alt_L);
  keyboard.press(XK_k);
  ASSERT_TRUE(presses.wait_for(1));
  ASSERT_TRUE(delivered.wait_for(1 + 5)) << "the server repeats the held key";
  handled_by(*service);
  EXPECT_EQ(presses.count(), 1u);
  keyboard.release(XK_k);
  keyboard.press(XK_k);
  keyboard.release(XK_k);
  keyboard.release(XK_Alt_L);
  keyboard.release(XK_Control_L);
  EXPECT_TRUE(presses.wait_for(2));

  XkbSetAutoRepeatRate(keyboard.display(), XkbUseCoreKbd, delay, interval);
  XSync(keyboard.display(), False);
}

TEST_F(X11HotkeyService, RemoveAllReleasesEveryGrab) {
  service->register_hotkey("ctrl+alt+k", counting());
  service->register_hotkey("super+f5", counting());
  service->remove_all();

  tap_ctrl_alt(XK_k);
  keyboard.tap({XK_Super_L, XK_F5});
  handled_by(*service);
  EXPECT_EQ(presses.count(), 0u);

  // Every lock variant is free again for other programs.
  XClient other;
  for (unsigned lock : {0u, unsigned(LockMask), kNumLock, LockMask | kNumLock}) {
    EXPECT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask | lock)) << lock;
    EXPECT_TRUE(other.grab(XK_F5, Mod4Mask | lock)) << lock;
  }

  // And the service binds again afterwards.
  for (unsigned lock : {0u, unsigned(LockMask), kNumLock, LockMask | kNumLock})
    other.ungrab(XK_k, ControlMask | Mod1Mask | lock);
  service->register_hotkey("ctrl+alt+k", counting());
  tap_ctrl_alt(XK_k);
  EXPECT_TRUE(presses.wait_for(1));
}

TEST_F(X11HotkeyService, RefusesTextsItCannotGrab) {
  struct Case {
    const char* text;
    const char* message;
  };
  std::vector<Case> cases = {
      {"ctrl+foo", "Unknown key name \"foo\" in hotkey \"ctrl+foo\"."},
      {"", "The hotkey is empty."},
      {"ctrl+shift", "The hotkey \"ctrl+shift\" has no key."},
  };
  // Xvfb's default keymap has no F13; a keymap that has one can't show this.
  if (keyboard.code(XK_F13) == 0)
    cases.push_back({"ctrl+f13", "The key \"f13\" of the hotkey \"ctrl+f13\" is not on this keyboard."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      service->register_hotkey(c.text, counting());
      ADD_FAILURE() << "accepted";
    } catch (const platform::HotkeyError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(X11HotkeyService, ASecondRegistrationOfOneCombinationIsRefusedAndTheFirstStays) {
  PressCounter second;
  service->register_hotkey("ctrl+alt+k", counting());
  for (const char* text : {"ctrl+alt+k", "Alt + Ctrl + K"}) {
    try {
      service->register_hotkey(text, [&] { second.hit(); });
      ADD_FAILURE() << text << " accepted";
    } catch (const platform::HotkeyError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("The hotkey \"") + text + "\" is already bound to another verb.");
    }
  }
  tap_ctrl_alt(XK_k);
  EXPECT_TRUE(presses.wait_for(1));
  handled_by(*service);
  EXPECT_EQ(second.count(), 0u);
}

TEST_F(X11HotkeyService, ACombinationHeldByAnotherProgramIsRefusedWithNothingLeftGrabbed) {
  XClient blocker;
  ASSERT_TRUE(blocker.grab(XK_j, ControlMask | Mod1Mask));
  try {
    service->register_hotkey("ctrl+alt+j", counting());
    FAIL() << "accepted";
  } catch (const platform::HotkeyError& e) {
    EXPECT_STREQ(e.what(), "The hotkey \"ctrl+alt+j\" is already taken by another program.");
  }

  XClient probe;
  for (unsigned lock : {unsigned(LockMask), kNumLock, LockMask | kNumLock}) {
    EXPECT_TRUE(probe.grab(XK_j, ControlMask | Mod1Mask | lock)) << "variant " << lock << " stayed grabbed";
    probe.ungrab(XK_j, ControlMask | Mod1Mask | lock);
  }

  blocker.ungrab(XK_j, ControlMask | Mod1Mask);
  service->register_hotkey("ctrl+alt+j", counting());
  tap_ctrl_alt(XK_j);
  EXPECT_TRUE(presses.wait_for(1));
}

// Grabs follow the lock state in force, so a combination another program
// holds only under CapsLock is ours without it.
TEST_F(X11HotkeyService, ACombinationHeldOnlyUnderAnotherLockStateIsOursInThisOne) {
  XClient blocker;
  ASSERT_TRUE(blocker.grab(XK_j, ControlMask | Mod1Mask | LockMask));
  service->register_hotkey("ctrl+alt+j", counting());
  tap_ctrl_alt(XK_j);
  EXPECT_TRUE(presses.wait_for(1));

  keyboard.tap({XK_Caps_Lock});
  handled_by(*service);
  tap_ctrl_alt(XK_j);  // goes to the other program
  handled_by(*service);
  EXPECT_EQ(presses.count(), 1u);

  keyboard.tap({XK_Caps_Lock});
  handled_by(*service);
  tap_ctrl_alt(XK_j);
  EXPECT_TRUE(presses.wait_for(2)) << "the hotkey is ours again once CapsLock is off";
}

// A batch stops at the first refusal: the entries before it are bound, the
// refused one and every later one are not, and nothing of theirs stays grabbed.
TEST_F(X11HotkeyService, ABatchStopsAtTheFirstRefusal) {
  XClient blocker;
  ASSERT_TRUE(blocker.grab(XK_m, ControlMask | Mod1Mask));
  std::vector<platform::HotkeyRegistration> batch;
  for (const char* text : {"ctrl+alt+k", "ctrl+alt+l", "ctrl+alt+m", "ctrl+alt+n", "ctrl+alt+nope"})
    batch.push_back({text, counting()});
  const platform::BatchOutcome outcome = service->register_hotkeys(std::move(batch));
  EXPECT_EQ(outcome.registered, 2u);
  EXPECT_EQ(outcome.refusal, "The hotkey \"ctrl+alt+m\" is already taken by another program.");

  XClient probe;
  EXPECT_TRUE(probe.grab(XK_n, ControlMask | Mod1Mask)) << "a later entry stayed grabbed";
  EXPECT_FALSE(probe.grab(XK_l, ControlMask | Mod1Mask)) << "an earlier entry was let go";
  tap_ctrl_alt(XK_l);
  EXPECT_TRUE(presses.wait_for(1));

  // A refusal found before any grab (an unknown name, a duplicate) stops it too.
  service->remove_all();
  std::vector<platform::HotkeyRegistration> again;
  for (const char* text : {"ctrl+alt+k", "alt+ctrl+k", "ctrl+alt+l"}) again.push_back({text, counting()});
  const platform::BatchOutcome dup = service->register_hotkeys(std::move(again));
  EXPECT_EQ(dup.registered, 1u);
  EXPECT_EQ(dup.refusal, "The hotkey \"alt+ctrl+k\" is already bound to another verb.");
}

TEST_F(X11HotkeyService, RebindingWhilePressesArriveDoesNotDeadlock) {
  std::atomic<bool> stop{false};
  std::thread typist([&] {
    XClient keys;
    while (!stop) keys.tap({XK_Control_L, XK_Alt_L, XK_k});
  });
  for (int i = 0; i < 200; ++i) {
    service->remove_all();
    service->register_hotkey("ctrl+alt+k", counting());
  }
  stop = true;
  typist.join();

  const size_t before = presses.count();
  tap_ctrl_alt(XK_k);
  EXPECT_TRUE(presses.wait_for(before + 1));
}

TEST_F(X11HotkeyService, ACallbackMayRebindFromTheServiceThread) {
  PressCounter rebound;
  service->register_hotkey("ctrl+alt+k", [&] {
    service->remove_all();
    service->register_hotkey("ctrl+alt+l", [&] { rebound.hit(); });
    presses.hit();
  });
  tap_ctrl_alt(XK_k);
  ASSERT_TRUE(presses.wait_for(1));
  tap_ctrl_alt(XK_k);  // its grab is gone
  tap_ctrl_alt(XK_l);
  EXPECT_TRUE(rebound.wait_for(1));
  handled_by(*service);
  EXPECT_EQ(presses.count(), 1u);
}

// The layout of the test's own X server, switched as a user switches it;
// the default one is put back whatever the test did.
class KeyboardLayout {
 public:
  KeyboardLayout() = default;
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;
  ~KeyboardLayout() { set("us"); }
  static void set(const std::string& layout) {
    ASSERT_EQ(std::system(("setxkbmap " + layout).c_str()), 0) << layout;
  }
};

// What the service told of registrations that changed by themselves.
class Changes {
 public:
  platform::RegistrationChanged listener() {
    return [this](const std::string& text, const std::string& refusal) {
      std::lock_guard lock(mutex_);
      told_.emplace_back(text, refusal);
      cv_.notify_all();
    };
  }
  // Everything told, once at least `n` changes are in.
  std::vector<std::pair<std::string, std::string>> wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return told_.size() >= n; });
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> told_;
};

// A layout switch moves keys to other key codes, or away: every grab follows
// its key, a key the new layout lacks makes its hotkey refused (and told),
// and it is grabbed again when the key comes back.
TEST_F(X11HotkeyService, ALayoutSwitchMovesEveryGrabToItsKeysNewPlace) {
  KeyboardLayout layout;
  Changes changes;
  service->on_registration_changed(changes.listener());
  PressCounter z, grave;
  service->register_hotkey("ctrl+alt+z", [&] { z.hit(); });
  service->register_hotkey("ctrl+alt+grave", [&] { grave.hit(); });
  service->register_hotkey("ctrl+alt+k", counting());
  const KeyCode z_before = keyboard.code(XK_z);

  // German: z and y change places, and there is no plain grave key.
  KeyboardLayout::set("de");
  using Told = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(changes.wait_for(1),
            (Told{{"ctrl+alt+grave",
                   "The key \"grave\" of the hotkey \"ctrl+alt+grave\" is not on this keyboard."}}));
  {
    XClient german;  // reads the new layout from the start
    ASSERT_NE(german.code(XK_z), z_before);
    ASSERT_EQ(german.code(XK_y), z_before);
    german.tap({XK_Control_L, XK_Alt_L, XK_z});
    EXPECT_TRUE(z.wait_for(1)) << "the key that types z now";
    german.tap({XK_Control_L, XK_Alt_L, XK_y});  // where z was
    german.tap({XK_Control_L, XK_Alt_L, XK_k});
    ASSERT_TRUE(presses.wait_for(1));
    EXPECT_EQ(z.count(), 1u) << "the old place fires nothing";
  }

  KeyboardLayout::set("us");
  EXPECT_EQ(changes.wait_for(2).back(), (std::pair<std::string, std::string>{"ctrl+alt+grave", ""}));
  XClient american;
  american.tap({XK_Control_L, XK_Alt_L, XK_grave});
  EXPECT_TRUE(grave.wait_for(1));
  american.tap({XK_Control_L, XK_Alt_L, XK_z});
  EXPECT_TRUE(z.wait_for(2));
  EXPECT_EQ(changes.wait_for(2).size(), 2u) << "z moved back without being refused";
}

TEST(X11HotkeyServiceStart, FailsWithASentenceWithoutADisplay) {
  const std::string saved = getenv("DISPLAY");
  setenv("DISPLAY", ":4711", 1);
  try {
    platform::x11::make_hotkey_service();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The hotkey service could not open the X display \":4711\".");
  }
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
