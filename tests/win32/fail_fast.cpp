// Every Windows test ends at once with status 3 when it crashes, aborts, or
// stops in a message box. Under Wine an unhandled exception can otherwise end
// the process with status 0, and a message box (Qt's "no platform plugin"
// error, a failed assert()) waits for a click until the test's time-out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

[[noreturn]] void end_now(const std::string& what) {
  std::fprintf(stderr, "%s: the test ends here\n", what.c_str());
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  std::_Exit(3);
}

LONG WINAPI end_on_crash(EXCEPTION_POINTERS* info) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx",
                info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0ul);
  end_now(std::string("unhandled exception ") + code);
}

void end_on_abort(int) { end_now("abort"); }

std::string text_of(HWND window) {
  char text[1024] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// A dialog box of this process on screen: its words, then the end.
BOOL CALLBACK end_on_dialog(HWND window, LPARAM) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  char name[16] = {};
  GetClassNameA(window, name, sizeof name);
  if (owner != GetCurrentProcessId() || !IsWindowVisible(window) || std::string(name) != "#32770")
    return TRUE;
  std::string words = text_of(window);
  EnumChildWindows(
      window,
      [](HWND child, LPARAM all) -> BOOL {
        if (const std::string part = text_of(child); !part.empty())
          *reinterpret_cast<std::string*>(all) += " | " + part;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&words));
  end_now("a message box: " + words);
}

struct FailFast {
  FailFast() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(end_on_crash);
    std::signal(SIGABRT, end_on_abort);
    // A box waits on the thread that opened it; another one sees it.
    std::thread([] {
      for (;;) {
        Sleep(50);
        EnumWindows(end_on_dialog, 0);
      }
    }).detach();
  }
} fail_fast;

}  // namespace
