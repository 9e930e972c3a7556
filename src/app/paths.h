#pragma once
// The folders and files Quillmint uses, fixed once at process start.

#include <filesystem>
#include <string>

namespace app {

inline constexpr const char* APP_NAME = "Quillmint";
inline constexpr const char* REG_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The user data folder: "Quillmint" inside $APPDATA, or inside the home
// folder when APPDATA is unset; an APPDATA set to the empty text is used as it
// is, which makes the folder relative to the working directory. Created with
// its parents on every call; throws std::filesystem::filesystem_error (with
// the path and the reason) when that fails.
std::filesystem::path _get_user_data_dir();

// The resource folder (the executable's folder) joined with "assets" and
// `filename`. Touches no file.
std::filesystem::path _get_asset_path(const std::string& filename);

// The resource folder itself.
std::filesystem::path resource_dir();

struct FileConstants {
  std::filesystem::path user_data_dir;
  std::filesystem::path CONFIG_FILE;         // verbs.yaml in the user data folder
  std::filesystem::path SETTINGS_FILE;       // settings.json in the user data folder
  std::filesystem::path ICON_PATH;           // assets/icon.png
  std::filesystem::path ICON_ICO_PATH;       // assets/icon.ico
  std::filesystem::path DEFAULT_VERBS_FILE;  // verbs.yaml at the resource folder's root
};

// Computes the constants (creating the user data folder) once; later calls
// return the same values. Throws like _get_user_data_dir.
const FileConstants& file_constants();

}  // namespace app
