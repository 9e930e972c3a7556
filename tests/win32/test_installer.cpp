// The installer as a Windows user runs it, silently (/S): it installs the
// program for this user only, with a Start-menu entry and an entry in the
// list of installed programs; the installed program starts and shows its
// window; its uninstaller takes all of it away again.
#include <gtest/gtest.h>

#include "program_driver.h"
#include "support/test_system.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace fs = std::filesystem;

namespace {

using qm_test::Program;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmint";

fs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &path))) throw qm_test::DriveError("no known folder");
  fs::path folder(path);
  CoTaskMemFree(path);
  return folder;
}

// Where a shortcut leads.
std::optional<fs::path> shortcut_target(const fs::path& link) {
  IShellLinkW* shell_link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shell_link))))
    return std::nullopt;
  std::optional<fs::path> target;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
        SUCCEEDED(shell_link->GetPath(path, MAX_PATH, nullptr, 0)))
      target = fs::path(path);
    file->Release();
  }
  shell_link->Release();
  return target;
}

Program::Options run(const fs::path& exe, std::vector<std::wstring> arguments = {}) {
  Program::Options options;
  options.exe = exe;
  options.arguments = std::move(arguments);
  return options;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

TEST(Installer, InstallsForThisUserStartsTheProgramAndUninstallsEverything) {
  if (!qm_test::running_under_wine())
    GTEST_SKIP() << "installs into the user's own profile: runs under Wine only";
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const fs::path folder = known_folder(FOLDERID_LocalAppData) / "Programs" / "Quillmint";
  const fs::path exe = folder / "quillmint.exe";
  const fs::path link = known_folder(FOLDERID_Programs) / "Quillmint.lnk";

  {
    Program installer(run(fs::path(QM_INSTALLER).make_preferred(), {L"/S"}));
    ASSERT_EQ(installer.wait_for_exit(std::chrono::minutes(2)), 0u);
  }
  for (const char* file :
       {"quillmint.exe", "verbs.yaml", "assets/icon.png", "assets/icon.ico", "uninstall.exe"})
    EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  const std::optional<fs::path> target = shortcut_target(link);
  ASSERT_TRUE(target.has_value()) << "no Start-menu entry at " << link;
  EXPECT_TRUE(same_file(*target, exe)) << target->string();
  EXPECT_EQ(qm_test::registry_text(HKEY_CURRENT_USER, kUninstallKey, L"DisplayName"), L"Quillmint");
  const auto uninstall = qm_test::registry_text(HKEY_CURRENT_USER, kUninstallKey, L"UninstallString");
  ASSERT_TRUE(uninstall.has_value());
  EXPECT_EQ(*uninstall, L"\"" + (folder / "uninstall.exe").wstring() + L"\"");

  {
    // The installed copy runs with its own resources: its window, drawn.
    qm_test::TempFolder data;
    Program::Options options = run(exe);
    options.working_folder = data.path();
    options.appdata = data.path();
    Program program(options);
    const HWND window = program.wait_for_window();
    program.wait_until(
        [&] {
          const qm_test::Picture p = qm_test::picture_of(window);
          return p.count(qm_test::rgb("#242424")) > p.pixels.size() / 5 &&
                 p.count(qm_test::rgb("#e67e22")) > 1000;
        },
        "the installed program's window, drawn");
  }

  // Start at login, as the program's check box leaves it: it goes with the program.
  const std::wstring quoted = L"\"" + exe.wstring() + L"\"";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Quillmint", REG_SZ, quoted.c_str(),
                            static_cast<DWORD>((quoted.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  {
    Program uninstaller(run(folder / "uninstall.exe", {L"/S"}));
    EXPECT_EQ(uninstaller.wait_for_exit(), 0u);
  }
  // The uninstaller goes on from a copy of itself, so that it can delete the original.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fs::exists(folder) || fs::exists(link)) && std::chrono::steady_clock::now() < deadline) Sleep(20);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_EQ(qm_test::registry_text(HKEY_CURRENT_USER, kUninstallKey, L"DisplayName"), std::nullopt);
  EXPECT_EQ(qm_test::registry_text(HKEY_CURRENT_USER, kRunKey, L"Quillmint"), std::nullopt);
  CoUninitialize();
}

}  // namespace
