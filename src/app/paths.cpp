/*
 * Derives the user's file paths and the packaged ones from two base folders, then keeps them for
 * the process.
 */
#include "app/paths.h"

#include <optional>

#include "platform/paths.h"

namespace app {

std::filesystem::path _get_user_data_dir() {
  const auto appdata = platform::environment_path("APPDATA");
  const std::filesystem::path dir = (appdata ? *appdata : platform::home_folder()) / "Quillmint";
  // A folder that already exists is no error, so repeated calls succeed.
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path resource_dir() { return platform::executable_path().parent_path(); }

std::filesystem::path _get_asset_path(const std::string& filename) {
  return resource_dir() / "assets" / filename;
}

const FileConstants& file_constants() {
  // If the initializer throws, the static stays unset and the next call tries again.
  static const FileConstants constants = [] {
    FileConstants c;
    // Must come first: the next two paths build on it.
    c.user_data_dir = _get_user_data_dir();
    c.CONFIG_FILE = c.user_data_dir / "verbs.yaml";
    c.SETTINGS_FILE = c.user_data_dir / "settings.json";
    c.ICON_PATH = _get_asset_path("icon.png");
    c.ICON_ICO_PATH = _get_asset_path("icon.ico");
    c.DEFAULT_VERBS_FILE = resource_dir() / "verbs.yaml";
    return c;
  }();
  return constants;
}

}  // namespace app
