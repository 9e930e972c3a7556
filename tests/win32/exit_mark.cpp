// A test run by exit_recorder.exe leaves a mark when it ends through its own
// exit (main returned, or exit() was called): an exit code of 0 from a test
// with no mark is one Wine's server made up for a process that went away
// (killed from outside, out of memory), not the test's.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace {

constexpr const wchar_t* kMarkVariable = L"QUILLMINT_EXIT_MARK_FILE";

struct ExitMark {
  ExitMark() {
    wchar_t name[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(kMarkVariable, name, MAX_PATH);
    if (length > 0 && length < MAX_PATH) file = name;
    // The mark is this process's alone: programs a test starts must not make it.
    SetEnvironmentVariableW(kMarkVariable, nullptr);
  }
  // Run by exit(), after main.
  ~ExitMark() {
    if (file.empty()) return;
    const HANDLE mark =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  }
  std::wstring file;
} exit_mark;

}  // namespace
