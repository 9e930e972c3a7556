// The Wayland hotkey services on a headless kwin: the shortcuts portal with
// its KDE backend, and kglobalaccel directly. Keys are typed through kwin's
// fake input while a native window of another client has the focus; another
// program's shortcuts come from a second kglobalaccel component.
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/wayland_services.h"
#include "support/press_counter.h"
#include "support/wayland_input.h"

namespace {

using qm_test::PressCounter;
using Factory = std::unique_ptr<platform::HotkeyService> (*)();

std::unique_ptr<platform::HotkeyService> portal() { return platform::wayland::make_portal_hotkey_service(); }
std::unique_ptr<platform::HotkeyService> kglobalaccel() {
  return platform::wayland::make_kglobalaccel_hotkey_service();
}

// Another program that holds shortcuts of its own.
std::unique_ptr<platform::HotkeyService> other_program() {
  return platform::wayland::make_kglobalaccel_hotkey_service("other-program", "Other Program");
}

class WaylandHotkeyService : public ::testing::TestWithParam<Factory> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(focus.wait_for_focus());
    service = GetParam()();
  }

  std::function<void()> counting(PressCounter& c) {
    return [&c] { c.hit(); };
  }
  void tap_ctrl_alt(uint32_t key) { keys.tap({KEY_LEFTCTRL, KEY_LEFTALT, key}); }

  qm_test::FocusWindow focus{"Some other program"};
  qm_test::FakeKeyboard keys;
  PressCounter presses, others;
  std::unique_ptr<platform::HotkeyService> service;
};

TEST_P(WaylandHotkeyService, APressFiresOnceOnTheServiceThreadWhileAnotherWindowHasTheFocus) {
  service->register_hotkey("ctrl+alt+5", counting(presses));
  service->register_hotkey("ctrl+alt+6", counting(others));

  tap_ctrl_alt(KEY_5);
  ASSERT_TRUE(presses.wait_for(1));

  // Held long enough for the desktop's autorepeat, which repeats the press
  // signal until the keys are released: still one press.
  keys.press(KEY_LEFTCTRL);
  keys.press(KEY_LEFTALT);
  keys.press(KEY_5);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  keys.release(KEY_5);
  // Whatever the hold sent comes before this press.
  tap_ctrl_alt(KEY_6);
  keys.release(KEY_LEFTALT);
  keys.release(KEY_LEFTCTRL);
  ASSERT_TRUE(others.wait_for(1));
  EXPECT_EQ(presses.count(), 2u);

  const auto threads = presses.threads();
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_TRUE(focus.has_focus());
}

TEST_P(WaylandHotkeyService, ACombinationAnotherProgramHoldsIsRefusedAndNothingAfterItIsBound) {
  auto other = other_program();
  other->register_hotkey("ctrl+alt+7", counting(others));

  std::vector<platform::HotkeyRegistration> batch;
  for (const char* text : {"ctrl+alt+6", "ctrl+alt+7", "ctrl+alt+8"})
    batch.push_back({text, counting(presses)});
  const platform::BatchOutcome outcome = service->register_hotkeys(std::move(batch));
  EXPECT_EQ(outcome.registered, 1u);
  EXPECT_EQ(outcome.refusal,
            "The hotkey \"ctrl+alt+7\" could not be grabbed (it is held by Other Program's \"ctrl+alt+7\").");

  tap_ctrl_alt(KEY_8);  // never bound
  tap_ctrl_alt(KEY_7);  // the other program's
  tap_ctrl_alt(KEY_6);
  ASSERT_TRUE(presses.wait_for(1));
  ASSERT_TRUE(others.wait_for(1));
  EXPECT_EQ(presses.count(), 1u);

  // Once the other program lets go, the combination can be had.
  other.reset();
  service->register_hotkey("ctrl+alt+7", counting(presses));
  tap_ctrl_alt(KEY_7);
  EXPECT_TRUE(presses.wait_for(2));
}

// A reload: remove all, then bind the new set. The old combination is free
// for other programs again, and the new one fires.
TEST_P(WaylandHotkeyService, RemoveAllFreesTheKeysAndARebindTakesEffect) {
  service->register_hotkey("ctrl+alt+5", counting(others));
  service->remove_all();
  service->register_hotkey("ctrl+alt+6", counting(presses));

  auto other = other_program();
  PressCounter theirs;
  other->register_hotkey("ctrl+alt+5", counting(theirs));
  tap_ctrl_alt(KEY_5);
  tap_ctrl_alt(KEY_6);
  ASSERT_TRUE(presses.wait_for(1));
  ASSERT_TRUE(theirs.wait_for(1));
  EXPECT_EQ(others.count(), 0u);
}

TEST_P(WaylandHotkeyService, TheServiceLetsGoOfItsKeysWhenItEnds) {
  service->register_hotkey("ctrl+alt+5", counting(others));
  service.reset();
  auto other = other_program();
  EXPECT_NO_THROW(other->register_hotkey("ctrl+alt+5", counting(presses)));
  tap_ctrl_alt(KEY_5);
  EXPECT_TRUE(presses.wait_for(1));
  EXPECT_EQ(others.count(), 0u);
}

// The desktop must take every key the grammar names as the key we meant:
// the trigger text and the key code agree with what the desktop binds.
TEST_P(WaylandHotkeyService, EveryKeyNameBindsAsAsked) {
  std::vector<std::string> names = {
      "a",     "z",      "0",       "9",           "f1",           "f12",       "f24",
      "space", "enter",  "tab",     "escape",      "backspace",    "delete",    "insert",
      "home",  "end",    "page_up", "page_down",   "up",           "down",      "left",
      "right", "minus",  "equal",   "bracketleft", "bracketright", "semicolon", "apostrophe",
      "comma", "period", "slash",   "backslash",   "grave",        "plus"};
  std::vector<platform::HotkeyRegistration> batch;
  for (const std::string& name : names) batch.push_back({"ctrl+alt+shift+" + name, counting(presses)});
  batch.push_back({"super+ctrl+alt+shift+x", counting(presses)});
  const size_t size = batch.size();
  const platform::BatchOutcome outcome = service->register_hotkeys(std::move(batch));
  EXPECT_EQ(outcome.registered, size) << outcome.refusal;
}

INSTANTIATE_TEST_SUITE_P(Services, WaylandHotkeyService, ::testing::Values(&portal, &kglobalaccel),
                         [](const auto& info) { return info.param == &portal ? "Portal" : "KGlobalAccel"; });

}  // namespace
