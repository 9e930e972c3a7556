// The user data folder rules, and the icon step's outcomes.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/icons.h"
#include "app/paths.h"
#include "support/temp_dir.h"
#include "support/test_system.h"

namespace fs = std::filesystem;

namespace {

using TempDir = qm_test::TempDir;

// Checks how the data folder, the asset path and the icons are worked out from the environment and
// from files on disk. The folder tests change process-wide state, so EnvGuard remembers a variable
// on construction and puts it back on destruction, with nullopt standing for one that wasn't set.
// Guards come before the changes they undo, and the paths lie in a temporary folder. The icon test
// runs a table of file pairs through load_icons.
struct EnvGuard {
  explicit EnvGuard(const char* name) : name(name) {
    if (const char* v = std::getenv(name)) old = v;
  }
  ~EnvGuard() { qm_test::set_environment(name, old); }
  const char* name;
  std::optional<std::string> old;
};

TEST(UserDataDir, FollowsAppdataThenHome) {
  // The home folder is HOME on Linux and USERPROFILE on Windows.
  EnvGuard appdata("APPDATA"), home("HOME"), profile("USERPROFILE");
  TempDir t;
  qm_test::set_environment("HOME", (t.path / "home").string());
  qm_test::set_environment("USERPROFILE", (t.path / "home").string());

  // nullopt unsets the variable, which is a different case from the empty value tested further
  // down.
  qm_test::set_environment("APPDATA", std::nullopt);
  EXPECT_EQ(app::_get_user_data_dir(), t.path / "home" / "Quillmint");

  qm_test::set_environment("APPDATA", (t.path / "roaming" / "deep").string());
  EXPECT_EQ(app::_get_user_data_dir(), t.path / "roaming" / "deep" / "Quillmint");
  EXPECT_TRUE(fs::is_directory(t.path / "roaming" / "deep" / "Quillmint")) << "created with its parents";
}

TEST(UserDataDir, EmptyAppdataMeansTheWorkingDirectory) {
  EnvGuard appdata("APPDATA");
  TempDir t;
  const fs::path before = fs::current_path();
  fs::current_path(t.path);
  qm_test::set_environment("APPDATA", "");
  // The result is a relative path, so it only means the temporary folder while that is the working
  // directory.
  EXPECT_EQ(app::_get_user_data_dir(), fs::path("Quillmint"));
  EXPECT_TRUE(fs::is_directory(t.path / "Quillmint"));
  // Leaves the temporary folder before t goes out of scope, so later relative paths don't start
  // from it.
  fs::current_path(before);
}

TEST(UserDataDir, ExistingFolderIsLeftAsItIs) {
  EnvGuard appdata("APPDATA");
  TempDir t;
  qm_test::set_environment("APPDATA", t.path.string());
  fs::create_directories(t.path / "Quillmint");
  std::ofstream(t.path / "Quillmint" / "verbs.yaml") << "verbs: []\n";
  // Only the lack of an exception is checked here; the reading below shows that the file inside
  // kept its content.
  EXPECT_NO_THROW(app::_get_user_data_dir());
  std::ifstream in(t.path / "Quillmint" / "verbs.yaml");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "verbs: []");
}

TEST(UserDataDir, AFileInTheWayIsReportedWithThePath) {
  EnvGuard appdata("APPDATA");
  TempDir t;
  std::ofstream(t.path / "blocker") << "x";
  // APPDATA names a regular file, so no folder can be created beneath it.
  qm_test::set_environment("APPDATA", (t.path / "blocker").string());
  try {
    app::_get_user_data_dir();
    ADD_FAILURE() << "no failure";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
  }
}

TEST(AssetPath, IsBesideTheExecutable) {
  const fs::path p = app::_get_asset_path("icon.png");
  EXPECT_EQ(p.filename(), "icon.png");
  EXPECT_EQ(p.parent_path().filename(), "assets");
}

// The icon step: which files exist decides the logo and the window icon.
TEST(IconStep, OutcomesByFiles) {
  TempDir t;
  const fs::path good_png = QM_SOURCE_DIR "/assets/icon.png", good_ico = QM_SOURCE_DIR "/assets/icon.ico";
  const fs::path missing = t.path / "missing";
  const fs::path corrupt = t.path / "corrupt.ico";
  std::ofstream(corrupt) << "not an icon";

  struct Case {
    const char* what;
    fs::path png, ico;
    // One flag serves both results: the logo and the window icon are expected together or not at
    // all. A good PNG with a corrupt ICO therefore gives neither.
    bool logo;
  } cases[] = {
      {"both present", good_png, good_ico, true},
      {"no ico: icon from the png", good_png, missing, true},
      {"no png: nothing, even with an ico", missing, good_ico, false},
      {"ico can't serve as an icon: no logo either", good_png, corrupt, false},
      {"png is not an image", corrupt, good_ico, false},
  };
  for (const auto& c : cases) {
    app::Icons icons = app::load_icons(c.png, c.ico);
    EXPECT_EQ(!icons.logo.isNull(), c.logo) << c.what;
    EXPECT_EQ(!icons.window_icon.isNull(), c.logo) << c.what;
  }
  // The ICO's own frames are used, not the PNG's single one.
  app::Icons icons = app::load_icons(good_png, good_ico);
  // A single PNG would offer one size, so four or more shows that the ICO was the source.
  EXPECT_GE(icons.window_icon.availableSizes().size(), 4);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform plugin while it is
  // constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
