#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

#include "support/test_system.h"

namespace qm_test {

// Wine's ntdll exports its version; Windows' has no such entry.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool in_private_session() { return running_under_wine(); }

const bool kLayoutsMoveHotkeys = false;

// Schannel's code, which libcurl names with the system's sentence.
const char* const kUntrustedCertificateReason = "SEC_E_UNTRUSTED_ROOT";

// The C runtime's copy, which getenv reads (and libcurl with it), and the
// process's own, which programs started from here inherit.
void set_environment(const char* name, const std::optional<std::string>& value) {
  _putenv_s(name, value ? value->c_str() : "");
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

}  // namespace qm_test
