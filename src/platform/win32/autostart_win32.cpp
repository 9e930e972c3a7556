// Start at login through the current user's Run key. The key is part of
// Windows: it is opened, never created, and closed on every path.
#include "platform/autostart.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {

constexpr const wchar_t* kRunKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string describe(LSTATUS status) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
      out.resize(static_cast<size_t>(n - 1));
      WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    }
    LocalFree(text);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "error " + std::to_string(status) : out + " (error " + std::to_string(status) + ")";
}

class RunKey : public AutostartKey {
 public:
  explicit RunKey(HKEY key) : key_(key) {}
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  ~RunKey() override { RegCloseKey(key_); }

  void set_entry(const std::string& name, const std::filesystem::path& executable) override {
    const std::wstring data = L"\"" + executable.wstring() + L"\"";
    // REG_SZ sizes are in bytes and count the terminating NUL.
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS) throw AutostartError("cannot set the Run key value: " + describe(status));
  }

  void delete_entry(const std::string& name) override {
    const LSTATUS status = RegDeleteValueW(key_, widen(name).c_str());
    if (status != ERROR_SUCCESS) throw AutostartError("cannot delete the Run key value: " + describe(status));
  }

 private:
  HKEY key_;
};

class RunKeyAutostart : public Autostart {
 public:
  std::unique_ptr<AutostartKey> open() override {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) throw AutostartError("cannot open the Run key: " + describe(status));
    return std::make_unique<RunKey>(key);
  }
};

}  // namespace

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<RunKeyAutostart>(); }

}  // namespace platform
