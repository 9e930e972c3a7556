// exit_recorder.exe PROGRAM [ARG...]: runs PROGRAM with the rest of its own
// command line, its standard handles and environment, and ends with
// PROGRAM's exit code, once written to the file QUILLMINT_WINE_EXIT_FILE names.
//
// Under load Wine's server sometimes kills a process (SIGKILL, status 137)
// whose Windows side has already ended: its exit code is decided, but its
// Unix side has not gone within the server's half a second. Waited for from
// another Windows process, that exit code is what the server gives; written
// down before this process ends itself, scripts/with-wine still has it when
// this one is killed the same way.
//
// The server also gives 0 for a process killed from outside, so a 0 counts
// only from a test that left its mark on the way out (exit_mark.cpp).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The command line after our own program's name, as the C runtime splits it
// off: a quoted name runs to the next quote, a bare one to the first blank.
const wchar_t* after_own_name(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "exit_recorder: %s (error %lu)\n", what, GetLastError());
  ExitProcess(2);
}

HANDLE inheritable(HANDLE handle) {
  if (handle && handle != INVALID_HANDLE_VALUE)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  return length > 0 && length < MAX_PATH ? value : L"";
}

void record(const std::wstring& file, DWORD code) {
  const HANDLE out =
      CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) give_up("cannot write the exit file");
  const std::string text = std::to_string(code) + "\n";
  DWORD written = 0;
  const bool ok = WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  CloseHandle(out);
  if (!ok) give_up("cannot write the exit file");
}

}  // namespace

int main() {
  std::wstring command = after_own_name(GetCommandLineW());
  if (command.empty()) {
    std::fprintf(stderr, "usage: exit_recorder PROGRAM [ARG...]\n");
    return 2;
  }
  // The program decides what a Ctrl+C does to it; this one waits for the end.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(GetStdHandle(STD_INPUT_HANDLE));
  startup.hStdOutput = inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  startup.hStdError = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  const std::wstring exit_file = variable(L"QUILLMINT_WINE_EXIT_FILE");
  const std::wstring mark = exit_file.empty() ? L"" : exit_file + L".mark";
  if (!mark.empty()) {
    DeleteFileW(mark.c_str());
    SetEnvironmentVariableW(L"QUILLMINT_EXIT_MARK_FILE", mark.c_str());
  }
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    give_up("cannot start the program");
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.hProcess, &code)) give_up("no exit code");
  if (code == 0 && !mark.empty() && GetFileAttributesW(mark.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "exit_recorder: the program went away without ending itself (killed?)\n");
    code = 137;  // what a process killed by a signal ends with
  }
  if (!exit_file.empty()) record(exit_file, code);
  return static_cast<int>(code);
}
