// The Win32 hotkey service against the real RegisterHotKey: presses come
// from SendInput, conflicts from registrations the test itself makes on its
// own thread (another program, as far as the service can tell).
#include <gtest/gtest.h>

#include "platform/hotkey_service.h"
#include "platform/win32/win32_services.h"
#include "win32_support.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The presses one callback got, and on which threads.
class PressCounter {
 public:
  // The function keeps a bare pointer to this counter, so the counter must outlive every call of
  // it.
  std::function<void()> callback() {
    return [this] { hit(); };
  }
  // Runs on the service's thread while the test thread reads, so the readers below take the same
  // mutex.
  void hit() {
    std::lock_guard lock(m_);
    threads_.push_back(GetCurrentThreadId());
  }
  size_t count() {
    std::lock_guard lock(m_);
    return threads_.size();
  }
  // Satisfied by n or more, so a test that needs an exact number also settles and then checks
  // count().
  bool wait_for(size_t n) {
    return qm_test::eventually([&] { return count() >= n; });
  }
  std::vector<DWORD> threads() {
    std::lock_guard lock(m_);
    return threads_;
  }

 private:
  std::mutex m_;
  std::vector<DWORD> threads_;
};

INPUT key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

// Presses the keys in order and releases them in reverse, as one input.
void tap(std::initializer_list<WORD> keys) {
  // For control, alt, K the six events are control down, alt down, K down, K up, alt up, control
  // up. One SendInput call keeps other input from coming in between them.
  std::vector<INPUT> inputs;
  for (WORD vk : keys) inputs.push_back(key(vk, false));
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) inputs.push_back(key(*it, true));
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Long enough for a press that will not come to have come.
void settle() { Sleep(150); }

// A registration as another program holds it; the test thread is a thread
// the service knows nothing of.
class Blocker {
 public:
  // With no window given, the registration belongs to the calling thread, so the same thread must
  // release it. id_ is declared before held_ and therefore already has its value when
  // RegisterHotKey uses it.
  Blocker(UINT mods, UINT vk) : id_(next_id_++), held_(RegisterHotKey(nullptr, id_, mods, vk)) {}
  ~Blocker() { release(); }
  bool held() const { return held_; }
  // May be called early and again by the destructor; held_ makes the second call do nothing.
  void release() {
    if (held_) UnregisterHotKey(nullptr, id_);
    held_ = false;
  }

 private:
  // Each blocker takes a new id, so several can be held on one thread at the same time.
  static inline int next_id_ = 0x100;
  int id_;
  bool held_;
};

// Whether another program could take the combination now.
bool free_for_others(UINT mods, UINT vk) { return Blocker(mods, vk).held(); }

// "accepted" equals none of the messages the cases expect, so a hotkey taken by mistake shows up
// as a mismatch.
std::string refusal(platform::HotkeyService& service, const std::string& text) {
  try {
    service.register_hotkey(text, [] {});
  } catch (const platform::HotkeyError& e) {
    return e.what();
  }
  return "accepted";
}

class Win32HotkeyService : public testing::Test {
 protected:
  void SetUp() override { service = platform::win32::make_hotkey_service(); }
  // Declared before the service and so destroyed after it: callbacks the service still holds do
  // not outlive this counter.
  PressCounter presses;
  std::unique_ptr<platform::HotkeyService> service;
};

constexpr UINT kCtrlAlt = MOD_CONTROL | MOD_ALT;

TEST_F(Win32HotkeyService, EachPressReachesItsOwnCallbackOnTheServiceThread) {
  PressCounter shifted, alt_digit;
  service->register_hotkey("ctrl+alt+k", presses.callback());
  service->register_hotkey("ctrl+shift+k", shifted.callback());
  service->register_hotkey("alt+1", alt_digit.callback());

  // These three match none of the registrations: modifiers must match exactly, so control, alt and
  // shift with K is neither ctrl+alt+k nor ctrl+shift+k. A wrong match would raise the counts
  // checked at the end.
  tap({VK_CONTROL, 'K'});                     // missing alt
  tap({VK_CONTROL, VK_MENU, VK_SHIFT, 'K'});  // an extra shift
  tap({VK_CONTROL, VK_MENU, 'L'});            // another key
  tap({VK_CONTROL, VK_MENU, 'K'});
  ASSERT_TRUE(presses.wait_for(1));
  tap({VK_CONTROL, VK_SHIFT, 'K'});
  ASSERT_TRUE(shifted.wait_for(1));
  tap({VK_MENU, '1'});
  ASSERT_TRUE(alt_digit.wait_for(1));
  tap({VK_CONTROL, VK_MENU, 'K'});
  ASSERT_TRUE(presses.wait_for(2));
  // The waits accept extra presses, so the exact counts are read only after time for stray ones.
  settle();
  EXPECT_EQ(presses.count(), 2u);
  EXPECT_EQ(shifted.count(), 1u);
  EXPECT_EQ(alt_digit.count(), 1u);

  // Index 0 exists in each list, because the waits above have seen at least one press for each
  // counter.
  const DWORD service_thread = presses.threads()[0];
  EXPECT_NE(service_thread, GetCurrentThreadId());
  for (DWORD t : presses.threads()) EXPECT_EQ(t, service_thread);
  EXPECT_EQ(shifted.threads()[0], service_thread);
  EXPECT_EQ(alt_digit.threads()[0], service_thread);
}

TEST_F(Win32HotkeyService, RefusesWithTheReasonAndKeepsWhatItHas) {
  service->register_hotkey("ctrl+alt+k", presses.callback());
  // Held on the test thread, which the service does not own, so the refusal for ctrl+alt+j comes
  // from the system and not from the service's own list.
  Blocker other_program(kCtrlAlt, 'J');
  ASSERT_TRUE(other_program.held());
  const struct {
    const char* what;
    const char* text;
    const char* message;
  } cases[] = {
      {"duplicate", "ctrl+alt+k", "The hotkey \"ctrl+alt+k\" is already bound to another verb."},
      {"spelt differently", "Alt + Ctrl + K",
       "The hotkey \"Alt + Ctrl + K\" is already bound to another verb."},
      {"held by another program", "ctrl+alt+j",
       "The hotkey \"ctrl+alt+j\" is already taken by another program."},
      {"unknown key", "ctrl+foo", "Unknown key name \"foo\" in hotkey \"ctrl+foo\"."},
      {"empty", "", "The hotkey is empty."},
      {"two keys", "ctrl+a+b",
       "The hotkey \"ctrl+a+b\" names two keys, \"a\" and \"b\"; a hotkey is one key with modifiers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(*service, c.text), c.message);
  }
  tap({VK_CONTROL, VK_MENU, 'K'});
  EXPECT_TRUE(presses.wait_for(1)) << "the first registration stays";

  // The same combination was refused above, so this also shows that a refusal leaves no mark that
  // blocks a later try.
  other_program.release();
  service->register_hotkey("ctrl+alt+j", presses.callback());
  tap({VK_CONTROL, VK_MENU, 'J'});
  EXPECT_TRUE(presses.wait_for(2)) << "free again, the combination is ours";
}

TEST_F(Win32HotkeyService, ABatchStopsAtTheFirstRefusal) {
  Blocker other_program(kCtrlAlt, 'M');
  ASSERT_TRUE(other_program.held());
  // The first two are free, the third is blocked, so two are registered. The refusal names
  // ctrl+alt+m and not the unknown key at the end, because the batch never gets that far.
  std::vector<platform::HotkeyRegistration> batch;
  for (const char* text : {"ctrl+alt+k", "ctrl+alt+l", "ctrl+alt+m", "ctrl+alt+n", "ctrl+alt+nope"})
    batch.push_back({text, presses.callback()});
  const platform::BatchOutcome outcome = service->register_hotkeys(std::move(batch));
  EXPECT_EQ(outcome.registered, 2u);
  EXPECT_EQ(outcome.refusal, "The hotkey \"ctrl+alt+m\" is already taken by another program.");
  EXPECT_TRUE(free_for_others(kCtrlAlt, 'N')) << "a later entry was registered";
  EXPECT_FALSE(free_for_others(kCtrlAlt, 'L')) << "an earlier entry was let go";
  tap({VK_CONTROL, VK_MENU, 'L'});
  EXPECT_TRUE(presses.wait_for(1));

  // A refusal found before any registration (a duplicate) stops it too.
  service->remove_all();
  // The second entry is the first one spelt in another order, so one is registered and ctrl+alt+l,
  // which follows the refusal, must still be free.
  std::vector<platform::HotkeyRegistration> again;
  for (const char* text : {"ctrl+alt+k", "alt+ctrl+k", "ctrl+alt+l"})
    again.push_back({text, presses.callback()});
  const platform::BatchOutcome dup = service->register_hotkeys(std::move(again));
  EXPECT_EQ(dup.registered, 1u);
  EXPECT_EQ(dup.refusal, "The hotkey \"alt+ctrl+k\" is already bound to another verb.");
  EXPECT_TRUE(free_for_others(kCtrlAlt, 'L'));
}

TEST_F(Win32HotkeyService, RemoveAllAndTheServicesEndReleaseEveryRegistration) {
  service->register_hotkey("ctrl+alt+k", presses.callback());
  service->register_hotkey("win+f5", presses.callback());
  service->remove_all();
  EXPECT_TRUE(free_for_others(kCtrlAlt, 'K'));
  EXPECT_TRUE(free_for_others(MOD_WIN, VK_F5));
  // Asks the callback side as well: the combination is free for others, and a press of it must not
  // reach the old callback either.
  tap({VK_CONTROL, VK_MENU, 'K'});
  settle();
  EXPECT_EQ(presses.count(), 0u);

  service->register_hotkey("ctrl+alt+k", presses.callback());
  tap({VK_CONTROL, VK_MENU, 'K'});
  EXPECT_TRUE(presses.wait_for(1)) << "binds again after removal";

  service->register_hotkey("shift+f5", presses.callback());
  // Two registrations are live at this point, and ending the service must give back both without a
  // remove_all() first.
  service.reset();
  EXPECT_TRUE(free_for_others(kCtrlAlt, 'K')) << "the ended service kept a registration";
  EXPECT_TRUE(free_for_others(MOD_SHIFT, VK_F5));
}

TEST_F(Win32HotkeyService, ACallbackThatRebindsDoesNotDeadlock) {
  std::atomic<int> rebinds{0};
  // Runs on the service's own thread and removes the very hotkey whose callback is running. A
  // service that waited for that thread, or held its lock during the call, would hang here.
  std::function<void()> rebind = [&] {
    service->remove_all();
    service->register_hotkey("ctrl+alt+k", rebind);
    service->register_hotkey("ctrl+alt+l", presses.callback());
    // Counted last, so once the test sees the number, both hotkeys are bound again and the next
    // press cannot come too early.
    ++rebinds;
  };
  service->register_hotkey("ctrl+alt+k", rebind);
  for (int i = 1; i <= 3; ++i) {
    tap({VK_CONTROL, VK_MENU, 'K'});
    ASSERT_TRUE(qm_test::eventually([&] { return rebinds == i; })) << "press " << i;
  }
  tap({VK_CONTROL, VK_MENU, 'L'});
  EXPECT_TRUE(presses.wait_for(1));
}

TEST_F(Win32HotkeyService, RebindingWhilePressesArriveDoesNotDeadlock) {
  std::atomic<bool> stop{false};
  // Presses without pause while the test thread rebinds. Some fall between removal and
  // registration, so the number that arrives is not known beforehand.
  std::thread typist([&] {
    while (!stop) tap({VK_CONTROL, VK_MENU, 'K'});
  });
  for (int i = 0; i < 200; ++i) {
    service->remove_all();
    service->register_hotkey("ctrl+alt+k", presses.callback());
  }
  stop = true;
  typist.join();
  // The loop's last round left the hotkey bound, so one more press must raise the count from
  // whatever it is now.
  const size_t before = presses.count();
  tap({VK_CONTROL, VK_MENU, 'K'});
  EXPECT_TRUE(presses.wait_for(before + 1));
}

// Whether this system honours MOD_NOREPEAT: two key-downs without a release
// (a held key's autorepeat) against a registration of the test's own.
bool system_honours_norepeat() {
  MSG msg;
  // Empties this thread's queue of hotkey messages that earlier registrations may have left, as
  // they would be counted below.
  while (PeekMessageW(&msg, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE)) {
  }
  // If the combination cannot be had, nothing can be measured; true lets the held-key test run.
  if (!RegisterHotKey(nullptr, 0x200, kCtrlAlt | MOD_NOREPEAT, 'P')) return true;
  // P goes down twice with no release: one message if the flag is honoured, two if each key-down
  // counts.
  INPUT down[] = {key(VK_CONTROL, false), key(VK_MENU, false), key('P', false), key('P', false)};
  INPUT up[] = {key('P', true), key(VK_MENU, true), key(VK_CONTROL, true)};
  SendInput(4, down, sizeof(INPUT));
  SendInput(3, up, sizeof(INPUT));
  int got = 0;
  // Collects for the whole half second and does not stop at the first message, because a second
  // one is what tells the two systems apart.
  const DWORD until = GetTickCount() + 500;
  while (GetTickCount() < until) {
    while (PeekMessageW(&msg, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE)) ++got;
    Sleep(5);
  }
  UnregisterHotKey(nullptr, 0x200);
  return got == 1;
}

TEST_F(Win32HotkeyService, AHeldKeyFiresOnce) {
  if (!system_honours_norepeat())
    GTEST_SKIP() << "this system ignores MOD_NOREPEAT (as Wine does): a held key's repeats arrive as presses";
  service->register_hotkey("ctrl+alt+k", presses.callback());
  // Three key-downs of K stand for a key held long enough to repeat twice; they must give a single
  // press.
  INPUT down[] = {key(VK_CONTROL, false), key(VK_MENU, false), key('K', false), key('K', false),
                  key('K', false)};
  INPUT up[] = {key('K', true), key(VK_MENU, true), key(VK_CONTROL, true)};
  SendInput(5, down, sizeof(INPUT));
  SendInput(3, up, sizeof(INPUT));
  ASSERT_TRUE(presses.wait_for(1));
  settle();
  EXPECT_EQ(presses.count(), 1u);
}

}  // namespace
