// exit_recorder.exe, which runs every Windows test, ends with the test's own
// exit code and writes it down; a test that vanished without its own exit
// (what a process killed from outside looks like) fails, even though Windows
// reports 0 for it. This program runs itself under the recorder as the test.
#include <gtest/gtest.h>

#include "program_driver.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

fs::path own_path() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Run under the recorder, with QM_END_HOW set: ends as told.
TEST(ExitRecorder, ChildEndsAsTold) {
  wchar_t how[64] = {};
  if (!GetEnvironmentVariableW(L"QM_END_HOW", how, 64)) GTEST_SKIP() << "run by the test below";
  const std::wstring end = how;
  if (end == L"fail") FAIL() << "failing as told";
  if (end == L"exit 5") std::exit(5);
  if (end == L"vanish" || end == L"vanish after a program it started") {
    if (end != L"vanish") {
      // A program of its own that ends through its exit, as this test
      // program does when nobody sets QM_END_HOW.
      qm_test::Program::Options options;
      options.exe = own_path();
      options.arguments = {L"--gtest_filter=ExitRecorder.ChildEndsAsTold"};
      options.environment = {{L"QM_END_HOW", L""}};
      qm_test::Program program(options);
      ASSERT_EQ(program.wait_for_exit(), 0u) << program.errors();
    }
    TerminateProcess(GetCurrentProcess(), 0);
  }
}

TEST(ExitRecorder, EndsWithTheTestsCodeAndWritesItDown) {
  const struct {
    const wchar_t* how;
    DWORD code;
  } cases[] = {{L"pass", 0},
               {L"fail", 1},
               {L"exit 5", 5},
               {L"vanish", 137},
               {L"vanish after a program it started", 137}};
  const qm_test::TempFolder folder;
  const fs::path exit_file = folder.path() / "exit-status";
  for (const auto& c : cases) {
    SCOPED_TRACE(qm_test::utf8(c.how));
    fs::remove(exit_file);
    qm_test::Program::Options options;
    options.exe = QM_EXIT_RECORDER;
    options.arguments = {L"\"" + own_path().wstring() + L"\"",
                         L"--gtest_filter=ExitRecorder.ChildEndsAsTold"};
    options.environment = {{L"QM_END_HOW", c.how}, {L"QUILLMINT_WINE_EXIT_FILE", exit_file.wstring()}};
    qm_test::Program recorder(options);
    EXPECT_EQ(recorder.wait_for_exit(), c.code) << recorder.errors();
    EXPECT_EQ(qm_test::read_file(exit_file), std::to_string(c.code) + "\n");
    if (c.code == 137) {
      EXPECT_NE(recorder.all_errors().find("went away without ending itself"), std::string::npos);
    }
  }
}

}  // namespace
