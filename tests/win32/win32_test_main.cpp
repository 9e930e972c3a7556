// The main of every Win32 test. A crash must fail the test: under Wine an
// unhandled exception can otherwise end the process with status 0 (or stop it
// in a debugger dialog), so the filter ends it with status 3 at once.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI end_on_crash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "unhandled exception 0x%08lx\n",
               info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0ul);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_on_crash);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
