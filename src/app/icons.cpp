#include "app/icons.h"

#include <QImageReader>
#include <QString>

namespace app {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdU16String(p.u16string()); }

// QIcon loads lazily and accepts any file name; every image the file holds
// is read now, so a broken file counts as "can't be set". Each file is read
// as the format it is packaged in: left to guess, the image library loads
// and asks every format plugin it has (JPEG's library among them).
std::vector<QImage> read_frames(const std::filesystem::path& file, const char* format) {
  std::vector<QImage> frames;
  QImageReader reader(qpath(file), format);
  reader.setAutoDetectImageFormat(false);
  do {
    QImage image = reader.read();
    if (image.isNull()) break;
    frames.push_back(std::move(image));
  } while (reader.jumpToNextImage());
  return frames;
}

}  // namespace

IconFiles::IconFiles(const std::filesystem::path& png, const std::filesystem::path& ico)
    : logo_(logo_promise_.get_future()) {
  // QImage and its reader work on any thread; pixmaps and icons are made
  // from the images on the caller's.
  icon_ = std::async(std::launch::async, [this, png, ico] {
    std::vector<QImage> logo;
    try {
      logo = read_frames(png, "png");
    } catch (...) {
      logo_promise_.set_exception(std::current_exception());
      throw;
    }
    logo_promise_.set_value(logo.empty() ? QImage() : logo.front());
    if (logo.empty()) return std::vector<QImage>();
    std::error_code ec;
    return std::filesystem::exists(ico, ec) ? read_frames(ico, "ico") : logo;
  });
}

QPixmap IconFiles::logo() { return QPixmap::fromImage(logo_.get()); }

QIcon IconFiles::window_icon() {
  QIcon icon;
  for (const QImage& image : icon_.get()) icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}

Icons load_icons(const std::filesystem::path& png, const std::filesystem::path& ico) {
  IconFiles files(png, ico);
  Icons result;
  QPixmap logo = files.logo();
  QIcon icon = files.window_icon();
  if (logo.isNull() || icon.isNull()) return result;
  result.window_icon = icon;
  result.logo = logo;
  return result;
}

}  // namespace app
