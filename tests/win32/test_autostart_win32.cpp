// Start at login through the real Run key of the current user, driven as a
// settings save drives it. These tests change the user's own Run key, so they
// run only under Wine, in the build's private prefix.
#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "win32_support.h"
#include "windows/start_at_login.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<Value> read_value(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  Value v;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    v.data.resize(size);
    status = RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return v;
}

void write_value(const wchar_t* name, DWORD type, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

bool run_key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The REG_SZ bytes of `text`: UTF-16 with its terminating NUL.
std::vector<BYTE> reg_sz(const std::wstring& text) {
  const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
  return std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t));
}

class Win32RunKey : public testing::Test {
 protected:
  void SetUp() override {
    if (!qm_test::running_under_wine())
      GTEST_SKIP() << "changes the user's own Run key: runs under Wine only";
    ASSERT_TRUE(run_key_exists()) << "a fresh prefix has the Run key";
    delete_value(L"Quillmint");
  }
  void TearDown() override {
    if (qm_test::running_under_wine()) delete_value(L"Quillmint");
  }
  static void delete_value(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name);
    RegCloseKey(key);
  }
  // One settings save's worth: the console lines it wrote.
  std::string apply(bool on, const fs::path& exe) {
    std::ostringstream console;
    windows::update_autostart(on, *autostart, exe, &console);
    return console.str();
  }

  std::unique_ptr<platform::Autostart> autostart = platform::make_autostart();
};

TEST_F(Win32RunKey, OnWritesTheQuotedFullPathAsRegSzAndAMoveRewritesIt) {
  const std::wstring paths[] = {
      L"C:\\Program Files\\Quillmint\\quillmint.exe", L"C:\\Users\\Zo\u00eb\\\u65e5\u672c\\quillmint.exe",
      L"D:\\q.exe",  // moved: the value follows
  };
  for (const std::wstring& exe : paths) {
    SCOPED_TRACE(qm_test::utf8(exe));
    EXPECT_EQ(apply(true, exe), "");
    const std::optional<Value> v = read_value(L"Quillmint");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, DWORD(REG_SZ));
    EXPECT_EQ(v->data, reg_sz(L"\"" + exe + L"\""));
  }
}

TEST_F(Win32RunKey, OffRemovesOurValueWhoeverWroteItAndIsSilentWithoutOne) {
  write_value(L"Other Program", REG_SZ, L"\"C:\\other.exe\"");
  const struct {
    const char* what;
    std::optional<DWORD> existing_type;  // nothing: no value before
  } cases[] = {
      {"our own value", REG_SZ}, {"another program's, of another type", REG_EXPAND_SZ}, {"no value", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing_type) write_value(L"Quillmint", *c.existing_type, L"%ProgramFiles%\\x.exe");
    EXPECT_EQ(apply(false, L"C:\\q.exe"), "");
    EXPECT_FALSE(read_value(L"Quillmint").has_value());
  }
  const std::optional<Value> other = read_value(L"Other Program");
  ASSERT_TRUE(other.has_value()) << "only our value goes";
  EXPECT_EQ(other->data, reg_sz(L"\"C:\\other.exe\""));
  delete_value(L"Other Program");
}

// Windows has the Run key from the start; one that is gone is not ours to
// make again. The key is deleted in the private prefix and put back after.
TEST_F(Win32RunKey, AMissingRunKeyIsReportedAndNotCreated) {
  write_value(L"Other Program", REG_SZ, L"\"C:\\other.exe\"");
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion", 0,
                          KEY_ALL_ACCESS, &parent),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(parent, L"Run"), ERROR_SUCCESS);
  ASSERT_FALSE(run_key_exists());

  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    const std::string line = apply(on, L"C:\\q.exe");
    EXPECT_EQ(line.rfind("Auto-start error: cannot open the Run key: ", 0), 0u) << line;
    EXPECT_NE(line.find("(error 2)\n"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_FALSE(run_key_exists()) << "the key was created";
  }

  HKEY run = nullptr;
  ASSERT_EQ(RegCreateKeyExW(parent, L"Run", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(run);
  RegCloseKey(parent);
}

// The next key handle a process gets is the lowest free slot of its handle
// table, on Windows and in Wine alike: a key left open by a save holds the
// slot a probe opened before it, so the probe's next handle differs.
// (GetProcessHandleCount would say it directly, but Wine reports 0 always.)
HKEY probe_handle() {
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key);
  RegCloseKey(key);
  return key;
}

TEST_F(Win32RunKey, TheKeyIsClosedOnEveryPath) {
  const struct {
    const char* what;
    bool on;
    bool value_before;
  } cases[] = {{"on", true, false},
               {"on over a value", true, true},
               {"off", false, true},
               {"off, no value", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Other threads of the test (the watch for message boxes, Wine's own) may
    // take a few slots meanwhile; a key left open by each save takes one per
    // save, so the probe moves by at least as many.
    constexpr int kSaves = 40;
    long moved = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const HKEY before = probe_handle();
      ASSERT_NE(before, nullptr);
      for (int i = 0; i < kSaves; ++i) {
        if (c.value_before) write_value(L"Quillmint", REG_SZ, L"x");
        apply(c.on, L"C:\\q.exe");
      }
      // Handles are numbered in steps of 4.
      moved = static_cast<long>(
          (reinterpret_cast<std::intptr_t>(probe_handle()) - reinterpret_cast<std::intptr_t>(before)) / 4);
      if (moved < kSaves / 2) break;
    }
    EXPECT_LT(moved, kSaves / 2) << "a key handle stayed open";
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) {
      DWORD after = 0;
      apply(c.on, L"C:\\q.exe");
      GetProcessHandleCount(GetCurrentProcess(), &after);
      EXPECT_EQ(after, handles);
    }
  }
}

}  // namespace
