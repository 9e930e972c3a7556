// Where things are on Windows: the environment read as wide text, the home
// folder's fall-back, and the running executable's own path.
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "win32_support.h"

#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Run as a copy in another folder (below), the test program writes the path
// it finds for itself to the file named here, and ends before any test.
const bool wrote_own_path_for_parent = [] {
  // This initialiser runs before main, so the copy has written its path and ended before
  // GoogleTest starts. In a normal run the variable is unset and the program goes on.
  wchar_t out[4096];
  if (!GetEnvironmentVariableW(L"QM_WRITE_EXECUTABLE_PATH_TO", out, 4096)) return false;
  const std::u8string path = platform::executable_path().u8string();
  qm_test::write_file(out, std::string(path.begin(), path.end()));
  // Status 0 is what the parent waits for as the sign that the path was written.
  ExitProcess(0);
}();

// Puts a variable back as it was.
class SavedVariable {
 public:
  // Keeps only the pointer to the name, which must outlive this object; the tests pass literals.
  explicit SavedVariable(const wchar_t* name) : name_(name) {
    // Asked with no buffer, the size includes the closing NUL, and the second call returns the
    // length without it. For "abc" that is 4 and then 3. A variable set to nothing gives 1, so it
    // stays distinct from an unset one, which gives 0.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      value_.emplace(n, L'\0');
      value_->resize(GetEnvironmentVariableW(name, value_->data(), n));
    }
  }
  // A null value removes the variable, which is how one that was unset before the test is put
  // back.
  ~SavedVariable() { SetEnvironmentVariableW(name_, value_ ? value_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> value_;
};

struct VariableCase {
  const char* what;
  std::optional<std::wstring> value;  // nothing: unset
};

std::vector<VariableCase> variable_cases() {
  // The last value is 3 + 600 = 603 characters against a MAX_PATH of 260, so a fixed buffer of
  // that size would cut or lose it.
  return {
      {"set", L"C:\\Users\\me\\AppData\\Roaming"},
      {"unset", std::nullopt},
      {"empty", L""},
      {"non-ASCII", L"C:\\Users\\Zo\u00eb \u65e5\u672c\\AppData\\Roaming\\\U0001F600"},
      {"longer than MAX_PATH", L"C:\\" + std::wstring(600, L'd')},
  };
}

TEST(Win32Paths, EnvironmentPathGivesTheVariableAsItIsSet) {
  SavedVariable saved(L"APPDATA");
  for (const VariableCase& c : variable_cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", c.value ? c.value->c_str() : nullptr));
    const std::optional<fs::path> got = platform::environment_path("APPDATA");
    // Unset and empty must stay apart here: the empty variable gives a path that is empty, the
    // unset one gives none.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_EQ(got->wstring(), *c.value);
    }
  }
}

TEST(Win32Paths, HomeIsTheUserProfileOrTheWorkingFolderWithoutOne) {
  SavedVariable saved(L"USERPROFILE");
  for (const VariableCase& c : variable_cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", c.value ? c.value->c_str() : nullptr));
    // Here unset and empty count the same, and both lead to the working folder.
    const fs::path expected = c.value && !c.value->empty() ? fs::path(*c.value) : fs::path(".");
    EXPECT_EQ(platform::home_folder().wstring(), expected.wstring());
  }
}

TEST(Win32Paths, TheExecutablePathIsTheFullPathOfTheRunningProgram) {
  const fs::path self = platform::executable_path();
  EXPECT_TRUE(self.is_absolute()) << self;
  // Compared without regard to case, as Windows file names are.
  EXPECT_EQ(_wcsicmp(self.filename().c_str(), L"test_paths_win32.exe"), 0) << self;
  EXPECT_TRUE(fs::is_regular_file(self)) << self;

  // A copy in a folder with spaces and non-ASCII letters finds itself there.
  qm_test::TempFolder temp;
  const fs::path folder = temp.path() / L"Program Files \u00e9\u65e5\u672c";
  fs::create_directories(folder);
  const fs::path copy = folder / L"quillmint \u00e9.exe";
  fs::copy_file(self, copy);
  const fs::path out = temp.path() / L"out.txt";
  // Set in this process because the child is started without an environment of its own and
  // inherits this one.
  ASSERT_TRUE(SetEnvironmentVariableW(L"QM_WRITE_EXECUTABLE_PATH_TO", out.c_str()));

  // CreateProcessW may write into the command line, so it needs a buffer that can be changed. The
  // quotes keep the path with spaces together as one argument.
  std::wstring command = L"\"" + copy.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child))
      << GetLastError();
  // Cleared as soon as the child has its copy, so that no program started later takes itself for
  // the child.
  SetEnvironmentVariableW(L"QM_WRITE_EXECUTABLE_PATH_TO", nullptr);
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
  // Starts as a failure, so a status that could not be read does not pass for success.
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  ASSERT_EQ(status, 0u);

  const std::u8string expected = copy.u8string();
  EXPECT_EQ(qm_test::read_file(out), std::string(expected.begin(), expected.end()));
}

}  // namespace
