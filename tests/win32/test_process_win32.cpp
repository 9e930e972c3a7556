// Ctrl+C in the console asks the program to quit, once, from a thread of the
// system's (never the thread that registered), however often it comes.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "win32_support.h"

#include <mutex>
#include <vector>

namespace {

// Sees every event before the handler under test (the last handler added is
// asked first) and passes it on, so the test knows when each has arrived.
std::atomic<int> g_events_seen{0};
BOOL WINAPI witness(DWORD) {
  ++g_events_seen;
  return FALSE;
}

TEST(Win32ConsoleControl, CtrlCAndCtrlBreakAskToQuitOnceFromAnotherThread) {
  // A console of our own: the events go to every process on a console, and
  // the one we were started with (if any) is shared with the test runner.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C delivered, not ignored

  static std::mutex m;  // static: a late event may still call in as the test ends
  static std::vector<DWORD> callers;
  platform::on_termination_request([] {
    std::lock_guard lock(m);
    callers.push_back(GetCurrentThreadId());
  });
  const auto count = [&] {
    std::lock_guard lock(m);
    return callers.size();
  };

  ASSERT_TRUE(SetConsoleCtrlHandler(witness, TRUE));

  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  ASSERT_TRUE(qm_test::eventually([&] { return count() == 1; }));
  // More events, Ctrl+C and Ctrl+Break in turn, until the handlers have seen
  // three more. (Wine reports most later calls as failed, error 6, though it
  // delivers many of them: the witness counts what arrived.)
  for (int i = 0; i < 100 && g_events_seen < 4; ++i) {
    GenerateConsoleCtrlEvent(i % 2 ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0);
    Sleep(20);
  }
  ASSERT_GE(g_events_seen, 4);
  Sleep(50);  // the last event's pass to the handler under test
  EXPECT_EQ(count(), 1u) << "asked to quit more than once";
  EXPECT_NE(callers[0], GetCurrentThreadId());
}

}  // namespace
