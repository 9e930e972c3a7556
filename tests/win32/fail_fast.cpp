// Every Windows test ends at once with status 3 when it crashes, aborts or
// fails an assertion. Under Wine an unhandled exception can otherwise end the
// process with status 0, and abort() (Qt's fatal errors end there, "no
// platform plugin" among them) or a failed assert() can stop it in a message
// box that waits for a click until the test's time-out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void end_now(const char* what, unsigned long code) {
  std::fprintf(stderr, "%s 0x%08lx: the test ends here\n", what, code);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  std::_Exit(3);
}

LONG WINAPI end_on_crash(EXCEPTION_POINTERS* info) {
  end_now("unhandled exception", info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0ul);
}

void end_on_abort(int) { end_now("abort", 0); }

struct FailFast {
  FailFast() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(end_on_crash);
    std::signal(SIGABRT, end_on_abort);
  }
} fail_fast;

}  // namespace
