// Start at login on Linux: the real XDG autostart entry in a throwaway
// config folder, driven through the same steps as a settings save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/autostart.h"
#include "support/files.h"
#include "windows/start_at_login.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a root folder of its own and XDG_CONFIG_HOME pointing at the config folder inside
// it. The tests call apply(), which runs one save through windows::update_autostart and hands back
// what it printed, then compare that text and the file at entry(). The variable, HOME and the
// working folder belong to the whole process, so a test that changes them must not leave them
// pointing into the deleted root. The closing test uses a fake place instead, to follow how the
// opened key is released when a change throws.
class StartAtLogin : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-autostart-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, not
    // a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    config = root / "config";
    fs::create_directory(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override {
    // Gives back the write bit the read-only test takes, without which remove_all could not delete
    // what the folder holds. This overload throws on a missing path, so a test that removes config
    // must put it back before it ends.
    fs::permissions(config, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
    unsetenv("XDG_CONFIG_HOME");
  }

  // One settings save's worth: the console lines it wrote.
  std::string apply(bool on, const fs::path& exe) {
    std::ostringstream console;
    windows::update_autostart(on, *autostart, exe, &console);
    return console.str();
  }
  // Built from the fixture's config, not from the current XDG_CONFIG_HOME: a test that points the
  // variable elsewhere has to spell out its own path.
  fs::path entry() const { return config / "autostart" / "Quillmint.desktop"; }

  fs::path root, config;
  // Made before SetUp sets XDG_CONFIG_HOME, and kept while tests change the variable, so they pass
  // only if it is read at use.
  std::unique_ptr<platform::Autostart> autostart = platform::make_autostart();
};

// The whole file, compared byte for byte, so key order and the final newline count. The exec
// argument comes already quoted and escaped; the icon path stands bare.
std::string expected_entry(const std::string& exec, const std::string& icon) {
  return "[Desktop Entry]\nType=Application\nName=Quillmint\nExec=" + exec + "\nIcon=" + icon +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST_F(StartAtLogin, OnWritesTheEntryOffRemovesItAndAMoveRewritesIt) {
  EXPECT_EQ(apply(true, "/opt/quillmint/quillmint"), "");
  EXPECT_EQ(qm_test::read_file(entry()),
            expected_entry("\"/opt/quillmint/quillmint\"", "/opt/quillmint/assets/icon.png"));

  // No "off" in between: the second "on" must replace the old entry, and the icon path follows the
  // program's new folder.
  EXPECT_EQ(apply(true, "/home/me/bin/quillmint"), "") << "the program moved";
  EXPECT_EQ(qm_test::read_file(entry()),
            expected_entry("\"/home/me/bin/quillmint\"", "/home/me/bin/assets/icon.png"));

  qm_test::write_file(config / "autostart" / "other.desktop", "[Desktop Entry]\n");
  EXPECT_EQ(apply(false, "/home/me/bin/quillmint"), "");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(fs::exists(config / "autostart" / "other.desktop")) << "only our entry goes";

  EXPECT_EQ(apply(false, "/home/me/bin/quillmint"), "") << "off without an entry is silent";
  // One file left is other.desktop, so no temporary or backup file stays behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()), 1);
}

TEST_F(StartAtLogin, ExecQuotesThePathAsDesktopEntriesRequire) {
  // Two layers of escaping add up. Inside the quotes a backslash goes before each quote, dollar,
  // backtick and backslash, then every backslash is doubled as in any string value: a"b gets two
  // backslashes before its quote, and a single backslash becomes four. A percent sign is doubled
  // because it would start a field code; non-ASCII bytes pass unchanged.
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/a b/quillmint", R"("/a b/quillmint")"},
      {"/a\"b/q", R"("/a\\"b/q")"},
      {"/a$b`c/q", R"("/a\\$b\\`c/q")"},
      {"/a\\b/q", R"("/a\\\\b/q")"},
      {"/100%/q", R"("/100%%/q")"},
      {"/d\xC3\xA9j\xC3\xA0/q", "\"/d\xC3\xA9j\xC3\xA0/q\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(apply(true, c.path), "");
    const std::string text = qm_test::read_file(entry());
    EXPECT_NE(text.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << text;
  }
}

TEST_F(StartAtLogin, AMissingOrReadOnlyConfigFolderGivesOneConsoleLine) {
  fs::remove_all(config);
  // Switching off reports a missing config folder too, unlike a removal that fails inside an
  // existing one, checked further down.
  for (bool on : {true, false}) {
    const std::string line = apply(on, "/opt/q/quillmint");
    EXPECT_EQ(line.rfind("Auto-start error: ", 0), 0u) << line;
    EXPECT_NE(line.find(config.string()), std::string::npos) << "names the folder: " << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
  EXPECT_FALSE(fs::exists(config)) << "the config folder is never created";

  // A place that refuses the entry: a file where the folder belongs (this
  // refuses root too), then a read-only config folder.
  fs::create_directory(config);
  qm_test::write_file(config / "autostart", "not a folder");
  std::string line = apply(true, "/opt/q/quillmint");
  EXPECT_EQ(line.rfind("Auto-start error: ", 0), 0u) << line;
  EXPECT_EQ(apply(false, "/opt/q/quillmint"), "") << "a failed removal is silent";
  fs::remove(config / "autostart");

  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores the missing write bit, so the check below could not hold. The checks above have
  // already run, and TearDown still restores the permissions.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  line = apply(true, "/opt/q/quillmint");
  EXPECT_EQ(line.rfind("Auto-start error: ", 0), 0u) << line;
}

// A relative XDG_CONFIG_HOME is not a place desktops look: ~/.config is.
TEST_F(StartAtLogin, ARelativeConfigHomeMeansTheOneInHome) {
  const fs::path home = root / "home";
  fs::create_directories(home / ".config");
  const fs::path cwd = root / "cwd";
  // This folder really exists, so a relative value resolved against the working folder would find
  // a usable place and be caught by the check on cwd below.
  fs::create_directories(cwd / "config");
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  const char* old_home = std::getenv("HOME");
  // Copied because the setenv that follows may invalidate the pointer getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  for (const char* relative : {"config", "./config", "config/"}) {
    SCOPED_TRACE(relative);
    setenv("XDG_CONFIG_HOME", relative, 1);
    EXPECT_EQ(apply(true, "/opt/q/quillmint"), "");
    EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / "Quillmint.desktop"));
    EXPECT_FALSE(fs::exists(cwd / "config" / "autostart"));
    EXPECT_EQ(apply(false, "/opt/q/quillmint"), "");
    EXPECT_FALSE(fs::exists(home / ".config" / "autostart" / "Quillmint.desktop"));
  }
  // Must come before TearDown, which deletes the folder the process is standing in.
  fs::current_path(before);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

// The console line says what stands where the config folder belongs, on one
// line whatever the path holds.
TEST_F(StartAtLogin, TheLineSaysWhatTheConfigFolderIs) {
  const fs::path odd = root / "line\nbreak";
  const struct {
    std::function<void()> make;
    fs::path where;
    const char* says;
  } cases[] = {
      {[&] { fs::remove_all(config); }, config, " does not exist, "},
      {[&] { qm_test::write_file(config, "a file"); }, config, " is a file, not a folder, "},
      {[&] { fs::create_directory_symlink(root / "nowhere", config); }, config, " does not exist, "},
      {[&] { qm_test::write_file(odd, "a file"); }, odd, " is a file, not a folder, "},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, since a file or link can't be made where a folder
    // stands. On a link it removes the link itself.
    fs::remove_all(config);
    c.make();
    setenv("XDG_CONFIG_HOME", c.where.c_str(), 1);
    const std::string line = apply(true, "/opt/q/quillmint");
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("Auto-start error: the config folder ", 0), 0u);
    EXPECT_NE(line.find(c.says), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
  // Relies on the loop's last case, which leaves XDG_CONFIG_HOME at the odd path. The line break
  // in the name must be printed as a backslash and an n.
  EXPECT_NE(apply(true, "/opt/q/quillmint").find(root.string() + "/line\\nbreak is a file"),
            std::string::npos);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The last case left no config folder, and TearDown's permissions call needs one.
  fs::create_directory(config);
}

}  // namespace

namespace {

// A place that opens but refuses every change: the real places can't be made
// to refuse after a successful open. It counts how often it was closed.
struct RefusingPlace : platform::Autostart {
  struct Key : platform::AutostartKey {
    explicit Key(int& closed) : closed_(closed) {}
    // Closing a key means destroying it, so the count rises even when an exception unwinds past
    // it. The counter belongs to the place, which must therefore outlive its keys.
    ~Key() override { ++closed_; }
    void set_entry(const std::string&, const fs::path&) override {
      throw platform::AutostartError("the entry was refused");
    }
    void delete_entry(const std::string&) override { throw platform::AutostartError("nothing to delete"); }
    int& closed_;
  };
  std::unique_ptr<platform::AutostartKey> open() override { return std::make_unique<Key>(closed); }
  std::string login_checkbox_text() const override { return "Start on Login"; }
  int closed = 0;
};

TEST(StartAtLoginFailures, TheKeyIsClosedOnEveryPathAndOnlyASetFailureIsReported) {
  RefusingPlace place;
  std::ostringstream console;
  windows::update_autostart(true, place, "/opt/q/quillmint", &console);
  EXPECT_EQ(console.str(), "Auto-start error: the entry was refused\n");
  EXPECT_EQ(place.closed, 1);

  // Empties the stream so that the next comparison sees only the second call's output;
  // place.closed is not reset and goes on to 2 and 3.
  console.str("");
  windows::update_autostart(false, place, "/opt/q/quillmint", &console);
  EXPECT_EQ(console.str(), "") << "a failed removal is silent";
  EXPECT_EQ(place.closed, 2);

  // No standard output: nothing is written, and nothing escapes.
  windows::update_autostart(true, place, "/opt/q/quillmint", nullptr);
  EXPECT_EQ(place.closed, 3);
}

}  // namespace
