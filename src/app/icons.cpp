#include "app/icons.h"

#include <QImageReader>
#include <QString>

namespace app {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdU16String(p.u16string()); }

// QIcon loads lazily and accepts any file name; read every image the file
// holds now, so a broken file counts as "can't be set".
QIcon read_icon(const QString& file) {
  QIcon icon;
  QImageReader reader(file);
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
  QPixmap logo;
  if (!logo.load(qpath(png))) return result;

  std::error_code ec;
  const bool has_ico = std::filesystem::exists(ico, ec);
  QIcon icon = read_icon(qpath(has_ico ? ico : png));
  if (icon.isNull()) return result;

  result.window_icon = icon;
  result.logo = logo;
  return result;
}

}  // namespace app
