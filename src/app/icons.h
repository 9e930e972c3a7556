#pragma once
// The window icon and the sidebar logo, read from the packaged files.

#include <QIcon>
#include <QPixmap>
#include <filesystem>

namespace app {

struct Icons {
  QIcon window_icon;  // null: keep the toolkit's default
  QPixmap logo;       // null: no logo in the sidebar
};

// The logo comes from the PNG; the window icon from the ICO when that file
// exists, else from the PNG. If either step fails there is neither a logo nor
// a window icon, so the two never disagree.
Icons load_icons(const std::filesystem::path& png, const std::filesystem::path& ico);

}  // namespace app
