#include <cstdlib>

#include "support/test_system.h"

namespace qm_test {

bool running_under_wine() { return false; }

// The tests that need it run under scripts/with-desktop.
bool in_private_session() { return true; }

const bool kLayoutsMoveHotkeys = true;

// OpenSSL's words.
const char* const kUntrustedCertificateReason = "SSL certificate problem: self-signed certificate";

void set_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace qm_test
