// The real quillmint.exe end to end, driven from outside as a user would:
// its window on screen (read back as pixels), its console lines, a hotkey
// pressed through SendInput that runs a verb against a loopback server and
// leaves the answer on the Windows clipboard, the settings page storing a key
// in the Credential Manager and the Run key following its check box, the
// snapshot files, and Quit from the tray icon. Each test starts the program
// afresh, in a data folder and a working folder of its own.
#include <gtest/gtest.h>

#include "program_driver.h"

#include <shellapi.h>
#include "support/http_test_server.h"
#include "support/test_system.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

using qm_test::DriveError;
using qm_test::Picture;
using qm_test::Program;
using qm_test::rgb;
using qm_test::Run;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kOpenAiEntry = L"Quillmint/openai_key";

const std::vector<std::uint32_t> kOrange = {rgb("#e67e22"), rgb("#d35400")};
const std::vector<std::uint32_t> kSlate = {rgb("#2c3e50"), rgb("#34495e")};
const std::vector<std::uint32_t> kBlue = {rgb("#2f7cd6"), rgb("#2566b3")};
const std::vector<std::uint32_t> kSegment = {rgb("#4a4d50"), rgb("#5b5e61"), rgb("#2f7cd6"), rgb("#2566b3")};
const std::uint32_t kWindowFace = rgb("#242424");
const std::uint32_t kRowFace = rgb("#2b2b2b");  // the sidebar's and an activity row's
const std::uint32_t kVerbRowFace = rgb("#333333");
const std::uint32_t kEntryFace = rgb("#1d1d1d");
const std::uint32_t kFocusRing = rgb("#9cc4f2");

fs::path exe_path() { return fs::path(QM_DIST_DIR "/quillmint.exe").make_preferred(); }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Where the main window's parts are, found from its pixels.
struct Layout {
  int sidebar_middle = 0, page_left = 0;
  int rows_left = 0;               // where the verbs page's buttons and rows begin
  std::vector<Run> orange, slate;  // the sidebar's buttons, top to bottom
  POINT active_verbs{}, settings{}, save_mockup{};
};

std::optional<Layout> layout_of(const Picture& p) {
  // The leftmost wide orange runs are the sidebar's "Active Verbs" and "Settings".
  std::optional<Run> left;
  for (int y = 0; y < p.height; ++y) {
    const std::vector<Run> row = qm_test::runs_in_row(p, y, kOrange, 100);
    if (!row.empty() && (!left || row[0].from < left->from)) left = row[0];
  }
  if (!left) return std::nullopt;
  Layout l;
  l.sidebar_middle = left->middle();
  // Down a column inside the buttons' left ends, clear of their words.
  const int column = left->from + 8;
  l.orange = qm_test::runs_in_column(p, column, kOrange, 10);
  l.slate = qm_test::runs_in_column(p, column, kSlate, 10);
  if (l.orange.size() != 2 || l.slate.size() != 2) return std::nullopt;
  // The sidebar's face ends where the page begins.
  const int probe = (l.orange[1].to + l.slate[0].from) / 2;
  int x = column;
  while (x < p.width && p.at(x, probe) == kRowFace) ++x;
  l.page_left = x + 1;
  // "+ New Verb", the first orange button of the page, begins where its rows do.
  l.rows_left = p.width;
  for (int y = 0; y < p.height; ++y) {
    const std::vector<Run> row = qm_test::runs_in_row(p, y, kOrange, 100, l.page_left);
    if (!row.empty()) l.rows_left = std::min(l.rows_left, row[0].from);
  }
  // Each button is pressed at a point of its face clear of its words.
  l.active_verbs = p.screen(column, l.orange[0].middle());
  l.settings = p.screen(column, l.orange[1].middle());
  l.save_mockup = p.screen(column, l.slate[1].middle());
  return l;
}

class QuillmintExe : public testing::Test {
 protected:
  void SetUp() override {
    if (!qm_test::running_under_wine())
      GTEST_SKIP() << "changes the user's own keys, Run key and clipboard: runs under Wine only";
    fs::create_directories(data_ / "Quillmint");
    fs::create_directories(work_ / "landing" / "assets");
    fs::create_directories(work_ / "assets");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Quillmint");
    CredDeleteW(kOpenAiEntry, CRED_TYPE_GENERIC, 0);
    // Keep the pointer off the buttons, whose colour changes under it.
    qm_test::move_mouse({1279, 1023});
  }

  void TearDown() override {
    // What the screen showed when the test failed, for a person to look at.
    if (HasFailure() && program_ && program_->running()) save_picture(GetDesktopWindow(), "screen");
    program_.reset();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Quillmint");
  }

  void write_data(const std::string& name, const std::string& text) {
    std::ofstream(data_ / "Quillmint" / name, std::ios::binary) << text;
  }

  // Starts the program; returns once its window is drawn with the sidebar.
  HWND start() {
    Program::Options options;
    options.exe = exe_path();
    options.working_folder = work_;
    options.appdata = data_;
    // QM_E2E_QT_LOGGING=RULES: the program's own Qt logging on its error
    // stream, which a failing wait shows (Wine passes no QT_* variable on).
    if (const char* rules = std::getenv("QM_E2E_QT_LOGGING"))
      options.environment = {{L"QT_FORCE_STDERR_LOGGING", L"1"},
                             {L"QT_LOGGING_RULES", qm_test::widen(rules)}};
    program_ = std::make_unique<Program>(options);
    const HWND window = program_->wait_for_window();
    program_->wait_until([&] { return (layout_ = layout_of(qm_test::picture_of(window))).has_value(); },
                         "the window's sidebar on screen");
    // Start-up ends with the window on top for a moment, then not: only then
    // is it as a user finds it (a menu opened earlier would close again).
    program_->wait_until([&] { return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; },
                         "the window no longer topmost");
    return window;
  }

  // What the window showed, beside the test program: a BMP file in the
  // working folder of the test run.
  static void save_picture(HWND window, const std::string& name) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    qm_test::save_bmp(qm_test::picture_of(window),
                      std::string("test_quillmint_exe-") + test->name() + "-" + name + ".bmp");
  }

  void hover_away() { qm_test::move_mouse({1279, 1023}); }

  // Presses a button and takes the pointer off it again, so that its face
  // shows its own colour in the pictures that follow.
  void press(POINT at) {
    qm_test::click(at);
    hover_away();
  }

  // The activity rows' face in the page area, in pixels.
  std::size_t activity_pixels(HWND window) {
    const Picture p = qm_test::picture_of(window);
    return p.count(kRowFace, layout_->page_left, p.width - 10);
  }

  qm_test::TempFolder folder_;
  const fs::path data_ = folder_.path() / "appdata";
  const fs::path work_ = folder_.path() / "work";
  std::unique_ptr<Program> program_;
  std::optional<Layout> layout_;
  HWND window_ = nullptr;
};

TEST_F(QuillmintExe, ItsWindowIsDrawnAndEveryVerbOfTheSeededFileIsBound) {
  const HWND window = start();
  // The default verbs are copied into the data folder, then bound one by one.
  std::string seeded;
  program_->wait_until([&] { return fs::exists(data_ / "Quillmint" / "verbs.yaml"); },
                       "the seeded verbs file");
  seeded = qm_test::read_file(data_ / "Quillmint" / "verbs.yaml");
  const std::size_t verbs = occurrences(seeded, "- name:");
  ASSERT_GE(verbs, 5u);
  program_->wait_until([&] { return occurrences(program_->output(), "\xE2\x80\xA2 Bound ") == verbs; },
                       "one \"\xE2\x80\xA2 Bound\" line per verb");
  // Console lines end as Windows' text files do.
  EXPECT_NE(program_->output().find("\xE2\x80\xA2 Bound ctrl+alt+1 \xE2\x86\x92 Summarize\r\n"),
            std::string::npos)
      << program_->output();

  // Drawn in the dark theme: the window's face, the sidebar's four buttons,
  // one row per verb on the verbs page, no activity yet.
  const Picture p = qm_test::picture_of(window);
  EXPECT_GT(p.count(kWindowFace), p.pixels.size() / 5);
  EXPECT_GT(p.count(kRowFace, 0, layout_->page_left), 50000u) << "the sidebar";
  // Down the rows' left ends, clear of their words.
  EXPECT_EQ(qm_test::runs_in_column(p, layout_->rows_left + 4, {kVerbRowFace}, 20).size(), verbs);
  EXPECT_EQ(activity_pixels(window), 0u);
  EXPECT_GE(p.width, 950);
  EXPECT_GE(p.height, 650);
}

TEST_F(QuillmintExe, AHotkeyRunsTheVerbAndTheAnswerIsOnTheClipboardAndInTheLogWhenNextDrawn) {
  qm_test::HttpTestServer server;
  server.set_default_response(
      qm_test::ScriptedResponse::json(R"({"choices":[{"message":{"content":"  The answer \u00e9.  "}}]})"));
  write_data("settings.json",
             R"({"provider": "local", "local_url": ")" + server.url() + R"(/v1", "model": "e2e-model"})");
  write_data("verbs.yaml",
             "verbs:\n- name: Shout\n  hotkey: ctrl+alt+9\n  system: Be loud.\n  user: 'Shout: {{CLIP}}'\n");
  const HWND window = start();
  program_->wait_until([&] { return program_->output().find("Bound ctrl+alt+9") != std::string::npos; },
                       "the hotkey bound");

  qm_test::set_clipboard_text(L"  hello from the clipboard \n");
  qm_test::press_keys({VK_CONTROL, VK_MENU, '9'});
  ASSERT_TRUE(server.wait_for_requests(1)) << program_->errors();
  const qm_test::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_NE(request.body.find(R"("model":"e2e-model")"), std::string::npos) << request.body;
  EXPECT_NE(request.body.find(R"({"role":"system","content":"Be loud."})"), std::string::npos)
      << request.body;
  EXPECT_NE(request.body.find(R"({"role":"user","content":"Shout: hello from the clipboard"})"),
            std::string::npos)
      << request.body;

  program_->wait_until([] { return qm_test::clipboard_text() == L"The answer \u00e9."; },
                       "the answer on the clipboard");

  // The page shows the log as it was when drawn: nothing until it is drawn again.
  program_->sync(window);
  EXPECT_EQ(activity_pixels(window), 0u);
  press(layout_->active_verbs);
  program_->wait_until([&] { return activity_pixels(window) > 1000; }, "the activity row");
  const Picture p = qm_test::picture_of(window);
  EXPECT_EQ(qm_test::runs_in_column(p, layout_->rows_left + 4, {kRowFace}, 20).size(), 1u) << "one entry";
}

TEST_F(QuillmintExe, TheSettingsPageKeepsTheKeyInTheCredentialManagerAndTheRunKeyFollowsTheBox) {
  const HWND window = start();
  press(layout_->settings);

  // The page: the check box's indicator above the provider's three segments,
  // the key's entry below them, then its apply button.
  struct SettingsLayout {
    POINT box{}, key_entry{}, apply{};
  };
  const auto settings_layout = [&]() -> std::optional<SettingsLayout> {
    const Picture p = qm_test::picture_of(window);
    int segments_y = -1;
    for (int y = 0; y < p.height && segments_y < 0; ++y) {
      if (qm_test::runs_in_row(p, y, kSegment, 80, layout_->page_left).size() == 3) segments_y = y;
    }
    if (segments_y < 0) return std::nullopt;
    SettingsLayout s;
    bool box = false;
    for (int y = 0; y < segments_y && !box; ++y) {
      // The indicator's top edge, rounded at its corners.
      const auto edge = qm_test::runs_in_row(p, y, {rgb("#9a9a9a"), rgb("#9cc4f2")}, 8, layout_->page_left);
      if (!edge.empty()) {
        s.box = p.screen(edge[0].middle(), y + 7);
        box = true;
      }
    }
    int entry_y = -1;
    for (int y = segments_y; y < p.height && entry_y < 0; ++y) {
      const auto entry = qm_test::runs_in_row(p, y, {kEntryFace}, 300, layout_->page_left);
      if (!entry.empty()) {
        entry_y = y;
        s.key_entry = p.screen(entry[0].middle(), y + 8);
      }
    }
    if (!box || entry_y < 0) return std::nullopt;
    for (int y = entry_y + 20; y < p.height; ++y) {
      const auto apply = qm_test::runs_in_row(p, y, kBlue, 100, layout_->page_left);
      if (!apply.empty()) {
        s.apply = p.screen(apply[0].from + 8, y + 10);
        return s;
      }
    }
    return std::nullopt;
  };
  std::optional<SettingsLayout> s;
  program_->wait_until([&] { return (s = settings_layout()).has_value(); }, "the settings page");

  qm_test::click(s->key_entry);
  qm_test::type_text(L"sk-e2e-4f1d9c");
  press(s->apply);
  program_->wait_until([] { return qm_test::credential(kOpenAiEntry) == "sk-e2e-4f1d9c"; },
                       "the key in the Credential Manager");
  // The settings file follows the keys in a save, replaced whole.
  const fs::path settings = data_ / "Quillmint" / "settings.json";
  program_->wait_until([&] { return fs::exists(settings); }, "the settings file");
  const std::string file = qm_test::read_file(settings);
  EXPECT_EQ(file.find("sk-e2e"), std::string::npos) << "the key never goes to the file";
  EXPECT_NE(file.find("\"provider\": \"openai\""), std::string::npos) << file;

  const std::wstring quoted = L"\"" + exe_path().wstring() + L"\"";
  EXPECT_EQ(qm_test::registry_text(HKEY_CURRENT_USER, kRunKey, L"Quillmint"), std::nullopt);
  qm_test::click(s->box);
  hover_away();
  program_->wait_until(
      [&] {
        const auto value = qm_test::registry_text(HKEY_CURRENT_USER, kRunKey, L"Quillmint");
        return value && _wcsicmp(value->c_str(), quoted.c_str()) == 0;
      },
      "the Run key value naming the program");
  qm_test::click(s->box);
  hover_away();
  program_->wait_until([] { return !qm_test::registry_text(HKEY_CURRENT_USER, kRunKey, L"Quillmint"); },
                       "the Run key value gone");
  EXPECT_NE(qm_test::read_file(settings).find("\"auto_start\": 0"), std::string::npos);
}

// The PNG's own size, from its header.
std::pair<int, int> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  return {be32(16), be32(20)};
}

TEST_F(QuillmintExe, SaveMockupWritesBothPicturesOfTheWholeWindowAndShowsItsEntry) {
  const HWND window = start();
  press(layout_->save_mockup);
  const fs::path first = work_ / "landing" / "assets" / "gui_mockup.png",
                 second = work_ / "assets" / "gui_mockup.png";
  program_->wait_until([&] { return fs::exists(second) && activity_pixels(window) > 1000; },
                       "both pictures and the entry");
  const std::string a = qm_test::read_file(first), b = qm_test::read_file(second);
  EXPECT_EQ(a, b);
  RECT rect{};
  GetWindowRect(window, &rect);
  EXPECT_EQ(png_size(a), std::make_pair(int(rect.right - rect.left), int(rect.bottom - rect.top)))
      << "frame and title bar included";
}

// The icon's place in the notification area: asked of the shell, or (Wine's
// shell has no answer) found in Wine's own tray window.
std::optional<POINT> tray_icon_point(DWORD pid) {
  for (HWND window : qm_test::windows_of(pid)) {
    if (qm_test::class_of(window).find(L"TrayIconMessageWindow") == std::wstring::npos) continue;
    for (UINT id = 0; id < 4; ++id) {
      NOTIFYICONIDENTIFIER icon{sizeof icon, window, id, {}};
      RECT rect{};
      if (SUCCEEDED(Shell_NotifyIconGetRect(&icon, &rect)))
        return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    }
  }
  const HWND tray = FindWindowW(nullptr, L"Wine System Tray");
  if (!tray || !IsWindowVisible(tray)) return std::nullopt;
  const Picture p = qm_test::picture_of(tray);
  RECT client{};
  GetClientRect(tray, &client);
  POINT origin{0, 0};
  ClientToScreen(tray, &origin);
  const int left = origin.x - p.rect.left, top = origin.y - p.rect.top;
  // The tray's own face is its commonest colour; the icons are the rest.
  std::map<std::uint32_t, int> colours;
  for (int y = top; y < top + client.bottom; ++y)
    for (int x = left; x < left + client.right; ++x) ++colours[p.at(x, y)];
  const std::uint32_t face = std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) {
                               return a.second < b.second;
                             })->first;
  int x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
  for (int y = top; y < top + client.bottom; ++y)
    for (int x = left; x < left + client.right; ++x)
      if (p.at(x, y) != face)
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  if (x1 < 0) return std::nullopt;
  return p.screen((x0 + x1) / 2, (y0 + y1) / 2);
}

TEST_F(QuillmintExe, QuitFromTheTrayIconsMenuEndsTheProgramWithStatusZero) {
  const HWND window = start();
  std::optional<POINT> icon;
  program_->wait_until([&] { return (icon = tray_icon_point(program_->pid())).has_value(); },
                       "the tray icon");
  // Wine's own tray is a window that takes the focus when clicked, and a
  // menu that opens as the program loses the focus closes again: the tray
  // has it first, as Windows' taskbar does.
  if (const HWND tray = FindWindowW(nullptr, L"Wine System Tray")) {
    RECT r{};
    GetWindowRect(tray, &r);
    qm_test::click({r.left + 40, r.top + 8});
    program_->wait_until([&] { return GetForegroundWindow() == tray; }, "Wine's tray in front");
    // The program has seen it once its window is drawn as not active: the
    // focused button's ring is gone.
    program_->wait_until([&] { return qm_test::picture_of(window).count(kFocusRing) == 0; },
                         "the window drawn as inactive");
    program_->sync(window);
  }
  qm_test::click(*icon, /*right=*/true);
  HWND menu = nullptr;
  program_->wait_until(
      [&] {
        for (HWND w : qm_test::windows_of(program_->pid()))
          if (IsWindowVisible(w) && qm_test::class_of(w).find(L"Popup") != std::wstring::npos) menu = w;
        return menu != nullptr;
      },
      "the tray icon's menu");
  // "Show Quillmint", "Quit": the lower of the two items.
  RECT items{};
  GetWindowRect(menu, &items);
  qm_test::click({(items.left + items.right) / 2, items.bottom - (items.bottom - items.top) / 4});
  EXPECT_EQ(program_->wait_for_exit(), 0u) << program_->errors();
}

// The driver itself: a program that stops in a message box (here Qt's
// "no platform plugin" error) fails the wait at once with the box's words,
// rather than at the wait's end.
TEST_F(QuillmintExe, AProgramStuckInAMessageBoxFailsTheTestAtOnce) {
  Program::Options options;
  options.exe = exe_path();
  options.working_folder = work_;
  options.appdata = data_;
  options.environment = {{L"QT_QPA_PLATFORM", L"no-such-platform"}};
  Program program(options);
  try {
    program.wait_for_window();
    FAIL() << "a window without a platform";
  } catch (const DriveError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("the program stopped in a message box: "), std::string::npos) << what;
    EXPECT_NE(what.find("no Qt platform plugin could be initialized"), std::string::npos) << what;
  }
}

}  // namespace
