#include "app/icons.h"

#include <QImageReader>
#include <QString>

namespace app {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdU16String(p.u16string()); }

// QIcon loads lazily and accepts any file name; read every image the file
// holds now, so a broken file counts as "can't be set". Each file is read as
// the format it is packaged in: left to guess, the image library loads and
// asks every format plugin it has (JPEG's library among them) before the
// window can show.
QIcon read_icon(const std::filesystem::path& file, const char* format) {
  QIcon icon;
  QImageReader reader(qpath(file), format);
  reader.setAutoDetectImageFormat(false);
  do {
    QImage image = reader.read();
    if (image.isNull()) break;
    icon.addPixmap(QPixmap::fromImage(image));
  } while (reader.jumpToNextImage());
  return icon;
}

}  // namespace

Icons load_icons(const std::filesystem::path& png, const std::filesystem::path& ico) {
  Icons result;
  QImageReader reader(qpath(png), "png");
  reader.setAutoDetectImageFormat(false);
  const QPixmap logo = QPixmap::fromImage(reader.read());
  if (logo.isNull()) return result;

  std::error_code ec;
  const bool has_ico = std::filesystem::exists(ico, ec);
  QIcon icon = has_ico ? read_icon(ico, "ico") : read_icon(png, "png");
  if (icon.isNull()) return result;

  result.window_icon = icon;
  result.logo = logo;
  return result;
}

}  // namespace app
