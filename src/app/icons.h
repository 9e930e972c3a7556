#pragma once
// The window icon and the sidebar logo, read from the packaged files.

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <filesystem>
#include <future>
#include <vector>

namespace app {

struct Icons {
  QIcon window_icon;  // null: keep the toolkit's default
  QPixmap logo;       // null: no logo in the sidebar
};

// The logo comes from the PNG; the window icon from the ICO when that file
// exists, else from the PNG. If either step fails there is neither a logo nor
// a window icon, so the two never disagree.
Icons load_icons(const std::filesystem::path& png, const std::filesystem::path& ico);

// The same two files, decoded on a thread of their own from the moment this
// is made (the ICO's frames take milliseconds), so that the window can be
// built meanwhile. Each getter waits for what it returns.
class IconFiles {
 public:
  IconFiles(const std::filesystem::path& png, const std::filesystem::path& ico);
  IconFiles(const IconFiles&) = delete;
  IconFiles& operator=(const IconFiles&) = delete;
  // Null when the PNG can't be read.
  QPixmap logo();
  // Null when it can't be set, and when the logo is null (then not tried).
  QIcon window_icon();

 private:
  std::promise<QImage> logo_promise_;
  std::future<QImage> logo_;
  std::future<std::vector<QImage>> icon_;
};

}  // namespace app
