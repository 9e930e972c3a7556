#include "ui/tray_icon.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <system_error>

#include "ui/theme.h"

namespace ui {

namespace {

QImage open_image(const std::filesystem::path& file) {
  return QImage(QString::fromStdU16String(file.u16string()));
}

// The icon scaled afresh for every size it is drawn at. The toolkit's own
// engine keeps each scaled copy in its pixmap cache, whose clean-up timer
// then wakes the process half a minute after every change of the image.
class ScaledIcon : public QIconEngine {
 public:
  explicit ScaledIcon(QImage image) : image_(std::move(image)) {}
  QIconEngine* clone() const override { return new ScaledIcon(image_); }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(rect, image_);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    return QPixmap::fromImage(image_.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    return image_.size().scaled(size, Qt::KeepAspectRatio).boundedTo(size);
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {image_.size()}; }

 private:
  QImage image_;
};

}  // namespace

QImage fallback_tray_image() {
  QImage image(64, 64, QImage::Format_RGB32);
  image.fill(QColor(255, 69, 0));
  return image;
}

QImage busy_tray_image(const QImage& image) {
  QImage busy = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const qreal side = std::min(busy.width(), busy.height());
  if (side <= 0) return busy;
  QPainter painter(&busy);
  painter.setRenderHint(QPainter::Antialiasing);
  // Large enough to read at the tray's 16 to 24 pixels.
  const qreal d = side * 0.6;
  const QRectF badge(busy.width() - d, busy.height() - d, d, d);
  painter.setPen(QPen(Qt::white, side * 0.05));
  painter.setBrush(QColor(kBusyBadge));
  painter.drawEllipse(badge.adjusted(side * 0.025, side * 0.025, -side * 0.025, -side * 0.025));
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  const qreal dot = d * 0.17;
  for (int i = -1; i <= 1; ++i)
    painter.drawEllipse(QPointF(badge.center().x() + i * dot * 1.7, badge.center().y()), dot / 2, dot / 2);
  return busy;
}

QImage choose_tray_image(const std::filesystem::path& ico, const std::filesystem::path& png) {
  std::error_code ec;
  const bool has_ico = std::filesystem::exists(ico, ec);
  if (ec) return fallback_tray_image();
  QImage image = open_image(has_ico ? ico : png);
  return image.isNull() ? fallback_tray_image() : image;
}

TrayIcon::TrayIcon(const QImage& image, Commands commands, std::function<void()> on_stopped)
    : image_(new ScaledIcon(image)),
      busy_image_(new ScaledIcon(busy_tray_image(image))),
      commands_(std::move(commands)),
      on_stopped_(std::move(on_stopped)) {
  setObjectName(QString::fromLatin1(kTrayName));
  make_icon();
}

void TrayIcon::make_icon() {
  // The menu is made anew with the icon: the toolkit gives a menu the bus
  // object of the first icon it was shown with.
  icon_.reset();
  menu_ = std::make_unique<QMenu>();
  // Two plain items: no check mark, separator, submenu or default item. The
  // icon's own activation is left unconnected, so a click on it runs nothing.
  menu_->setObjectName(QStringLiteral("quillmint_tray_menu"));
  QAction* show_item = menu_->addAction(QStringLiteral("Show Quillmint"));
  QAction* quit_item = menu_->addAction(QStringLiteral("Quit"));
  QObject::connect(show_item, &QAction::triggered, this, [this] {
    if (commands_.show_window) commands_.show_window();
  });
  QObject::connect(quit_item, &QAction::triggered, this, [this, quit_item] {
    if (commands_.quit) commands_.quit(this, quit_item);
  });

  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setObjectName(QString::fromLatin1(kTrayName));
  icon_->setToolTip(tool_tip());
  // Handed over at its own size; the tray scales it to its slot.
  icon_->setIcon(busy_ ? busy_image_ : image_);
  icon_->setContextMenu(menu_.get());
}

TrayIcon::~TrayIcon() {
  // Gone without a stop (the application object ended first): the icon goes
  // with the object, and the waiting side is still released.
  if (!stopped_ && on_stopped_) on_stopped_();
}

void TrayIcon::run() { icon_->show(); }

void TrayIcon::register_again() {
  if (stopped_) return;
  make_icon();
  icon_->show();
}

void TrayIcon::stop() {
  if (stopped_) return;
  stopped_ = true;
  icon_->hide();
  // Let the removal reach the tray host now: the process may end right after.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (on_stopped_) on_stopped_();
}

bool TrayIcon::shown_in_tray() const {
  return !stopped_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::set_status(bool busy, const QString& line) {
  const bool image_changes = busy != busy_;
  busy_ = busy;
  line_ = line;
  if (!icon_) return;
  if (image_changes) icon_->setIcon(busy_ ? busy_image_ : image_);
  icon_->setToolTip(tool_tip());
}

QString TrayIcon::tool_tip() const {
  const QString title = QString::fromLatin1(kTrayTitle);
  return line_.isEmpty() ? title : title + QLatin1Char('\n') + line_;
}

void TrayIcon::show_message(const QString& summary, const QString& body) {
  if (!stopped_) icon_->showMessage(summary, body, QSystemTrayIcon::Warning);
}

}  // namespace ui
