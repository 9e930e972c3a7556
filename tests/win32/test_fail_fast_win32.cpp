// A Windows test that stops in a message box, aborts or crashes ends at once
// with status 3 and says why (fail_fast.cpp), instead of waiting for a click
// until its time-out or ending with status 0. This program runs itself again
// as the test that stops.
#include <gtest/gtest.h>

#include "program_driver.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// Run as the child, with QM_STOP_HOW set: stops as told.
TEST(FailFast, ChildStopsAsTold) {
  wchar_t how[16] = {};
  if (!GetEnvironmentVariableW(L"QM_STOP_HOW", how, 16)) GTEST_SKIP() << "run by the test below";
  const std::wstring stop = how;
  if (stop == L"box") MessageBoxW(nullptr, L"Waiting for a click", L"A message box", MB_OK | MB_ICONERROR);
  if (stop == L"abort") std::abort();
  if (stop == L"crash") *static_cast<volatile int*>(nullptr) = 1;
  FAIL() << "still running";
}

fs::path own_path() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

TEST(FailFast, AMessageBoxAnAbortOrACrashEndsTheTestAtOnceWithStatusThree) {
  const struct {
    const wchar_t* how;
    const char* said;
  } cases[] = {{L"box", "a message box: A message box | OK | Waiting for a click"},
               {L"abort", "abort"},
               {L"crash", "unhandled exception 0xc0000005"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(qm_test::utf8(c.how));
    qm_test::Program::Options options;
    options.exe = own_path();
    options.arguments = {L"--gtest_filter=FailFast.ChildStopsAsTold"};
    options.environment = {{L"QM_STOP_HOW", c.how}};
    qm_test::Program child(options);
    // Not the driver's own watch: the child's is what is tested.
    const DWORD status = [&] {
      if (WaitForSingleObject(child.process(), 60000) != WAIT_OBJECT_0) return DWORD(STILL_ACTIVE);
      DWORD code = 0;
      GetExitCodeProcess(child.process(), &code);
      return code;
    }();
    ASSERT_EQ(status, 3u) << child.errors();
    const std::string said = child.all_errors();
    EXPECT_NE(said.find(std::string(c.said) + ": the test ends here"), std::string::npos) << said;
  }
}

}  // namespace
