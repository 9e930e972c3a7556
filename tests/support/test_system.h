#pragma once
// What tests that run on every system need to ask of the one they run on,
// without a call of its own in the test: test_system_posix.cpp or
// test_system_win32.cpp, CMake builds one.

#include <optional>
#include <string>

namespace qm_test {

// True in a Windows build that runs under Wine, which is not Windows in a few
// places; a case that meets one skips there, and says which.
bool running_under_wine();

// True where tests run in a session of their own (a private desktop with a
// throwaway home on Linux, a Wine prefix of the build's), so they may change
// the data folder, the keys and start at login; false in a real Windows
// user's session, whose own they would be.
bool in_private_session();

// Whether a change of keyboard layout can take a hotkey's key away (X11
// binds key codes found in the layout; Windows binds virtual keys, which
// every layout has).
extern const bool kLayoutsMoveHotkeys;

// How this system's TLS names a self-signed certificate it refuses.
extern const char* const kUntrustedCertificateReason;

// Sets an environment variable of this process, or removes it (nothing).
void set_environment(const char* name, const std::optional<std::string>& value);

}  // namespace qm_test
