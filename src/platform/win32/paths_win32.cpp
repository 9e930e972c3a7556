/*
 * Finds paths from the process's environment and module name, sizing or growing buffers to fit
 * what Windows returns.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace platform {

std::optional<std::filesystem::path> environment_path(const char* name) {
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    // Set to the empty text reports size 0 without ERROR_ENVVAR_NOT_FOUND.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::filesystem::path();
  }
  // The first size counts the closing NUL, the second call's length does not, so the resize drops
  // it: "C:\a" gives 5, then 4.
  std::wstring value(size, L'\0');
  DWORD written = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(written);
  return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
  if (auto profile = environment_path("USERPROFILE"); profile && !profile->empty()) return *profile;
  return ".";
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A full buffer means the path was cut short, so 260 characters become 520 and the call
    // repeats.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
