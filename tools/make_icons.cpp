// Draws the application icon as assets/icon.png (256 px), and the check
// box's tick as src/ui/images/tick.png. Run by hand after changing a drawing,
// then make the ICO from the icon:
//   cmake --build build --target make_icons && build/src/app/make_icons assets src/ui/images
//   convert assets/icon.png -define icon:auto-resize=256,128,64,48,32,24,16 assets/icon.ico
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

QImage draw(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 256.0, size / 256.0);

  QLinearGradient bg(0, 0, 256, 256);
  bg.setColorAt(0, QColor("#3ddc97"));
  bg.setColorAt(1, QColor("#128a6a"));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);

  // The quill's vane, in two halves either side of the shaft.
  QPainterPath left;
  left.moveTo(206, 42);
  left.cubicTo(150, 50, 96, 96, 78, 170);
  left.lineTo(92, 176);
  left.cubicTo(118, 120, 158, 82, 206, 42);
  p.setBrush(QColor("#ffffff"));
  p.drawPath(left);
  QPainterPath right;
  right.moveTo(206, 42);
  right.cubicTo(196, 100, 150, 152, 92, 176);
  right.lineTo(86, 162);
  right.cubicTo(140, 140, 182, 96, 206, 42);
  p.setBrush(QColor(228, 247, 239));
  p.drawPath(right);

  // Shaft and nib.
  p.setPen(QPen(QColor("#0b5e48"), 7, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(200, 48), QPointF(70, 200));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#0b5e48"));
  p.drawPolygon(QPolygonF({QPointF(74, 194), QPointF(52, 226), QPointF(84, 204)}));

  // A mint leaf by the nib.
  QPainterPath leaf;
  leaf.moveTo(40, 200);
  leaf.cubicTo(34, 168, 60, 150, 92, 156);
  leaf.cubicTo(94, 190, 70, 206, 40, 200);
  p.setBrush(QColor("#ffe27a"));
  p.drawPath(leaf);
  p.setPen(QPen(QColor("#c9a52a"), 3.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(46, 194), QPointF(86, 160));
  return image;
}

// White on the accent blue of a ticked box; drawn at twice the box's 14 px.
QImage draw_tick() {
  QImage image(28, 28, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(6, 14.5), QPointF(11.5, 20), QPointF(22, 8)}));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
  if (!draw(256).save(dir + "/icon.png", "PNG")) {
    std::fprintf(stderr, "cannot write %s/icon.png\n", qPrintable(dir));
    return 1;
  }
  const QString ui_dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("src/ui/images");
  if (!draw_tick().save(ui_dir + "/tick.png", "PNG")) {
    std::fprintf(stderr, "cannot write %s/tick.png\n", qPrintable(ui_dir));
    return 1;
  }
  return 0;
}
