// Start at login through the current user's Run key. The key is part of
// Windows: it is opened, never created, and closed on every path.
#include "platform/autostart.h"

#include "platform/win32/wide_text.h"

#include <string>

namespace platform {

namespace {

constexpr const wchar_t* kRunKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

using win32::widen;

// Gives both the system's wording and the number, so the error can still be identified when the
// wording is localized.
std::string describe(LSTATUS status) {
  return win32::system_message(static_cast<DWORD>(status)) + " (error " + std::to_string(status) + ")";
}

// Owns the open registry handle and closes it on destruction. Copying is deleted because two
// owners would close the same handle twice.
class RunKey : public AutostartKey {
 public:
  explicit RunKey(HKEY key) : key_(key) {}
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  ~RunKey() override { RegCloseKey(key_); }

  void set_entry(const std::string& name, const std::filesystem::path& executable) override {
    // The value is run as a command line, so the quotes keep a path with spaces, such as one under
    // "Program Files", together as one program name.
    const std::wstring data = L"\"" + executable.wstring() + L"\"";
    // REG_SZ sizes are in bytes and count the terminating NUL.
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS) throw AutostartError("cannot set the Run key value: " + describe(status));
  }

  void delete_entry(const std::string& name) override {
    // A value that does not exist is reported as a failure too, so deleting the same entry twice
    // throws the second time.
    const LSTATUS status = RegDeleteValueW(key_, widen(name).c_str());
    if (status != ERROR_SUCCESS) throw AutostartError("cannot delete the Run key value: " + describe(status));
  }

 private:
  HKEY key_;
};

class RunKeyAutostart : public Autostart {
 public:
  std::string login_checkbox_text() const override { return "Start Quillmint on Windows Login"; }

  std::unique_ptr<AutostartKey> open() override {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) throw AutostartError("cannot open the Run key: " + describe(status));
    // From here the RunKey owns the handle; each call to open yields a separate one. A failed open
    // has thrown before this point, with no handle to close.
    return std::make_unique<RunKey>(key);
  }
};

}  // namespace

// Touches no registry key yet; that waits for open().
std::unique_ptr<Autostart> make_autostart() { return std::make_unique<RunKeyAutostart>(); }

}  // namespace platform
