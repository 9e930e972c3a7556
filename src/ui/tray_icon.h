#pragma once
// The notification-area icon: one per process, named "quillmint", tooltip
// "Quillmint", and a menu of exactly "Show Quillmint" and "Quit". The icon
// is a toolkit object and lives on the UI thread; what its commands do is the
// caller's (the application posts them to the UI thread's queue).

#include <QIcon>
#include <QImage>
#include <QSystemTrayIcon>
#include <filesystem>
#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace ui {

inline constexpr const char* kTrayName = "quillmint";
inline constexpr const char* kTrayTitle = "Quillmint";

// The solid 64 x 64 image used when no icon file serves: RGB(255, 69, 0).
QImage fallback_tray_image();

// The icon while a run waits: `image` with a badge in its lower right corner,
// three white dots on the accent orange, drawn to the image's own size.
QImage busy_tray_image(const QImage& image);

// The icon's image: the ICO when it exists and opens; else the PNG when the
// ICO does not exist; any other failure (the existence test included) gives
// the solid image, and the other file is never tried. Touches no widget, so
// any thread may call it.
QImage choose_tray_image(const std::filesystem::path& ico, const std::filesystem::path& png);

// The icon itself is a toolkit tray icon of its own, made anew when it must
// register again (with a new tray watcher, or on a new session bus): the
// toolkit registers an icon once, when it is shown, and stays with the
// connection it made then.
class TrayIcon : public QObject {
 public:
  struct Commands {
    std::function<void()> show_window;
    // Given this icon and the chosen menu item.
    std::function<void(TrayIcon* icon, QAction* item)> quit;
  };

  // `on_stopped` runs once, when stop() has removed the icon.
  TrayIcon(const QImage& image, Commands commands, std::function<void()> on_stopped);
  ~TrayIcon() override;

  // Shows the icon in the notification area (or as soon as a tray appears).
  void run();
  // Makes the icon anew and shows it, so that it registers with whatever
  // tray is there now. Nothing once stopped.
  void register_again();
  // Removes the icon from the notification area, then reports the stop.
  // Later calls do nothing.
  void stop();
  // Whether the icon is actually shown in a tray, so a hidden window can be
  // found again through it.
  bool shown_in_tray() const;

  // What the icon tells of the runs: the busy image while `busy`; the
  // tooltip is the title, then `line` below it when there is one. Kept
  // across a new registration.
  void set_status(bool busy, const QString& line);
  QString tool_tip() const;
  // The tray's own balloon, for a system whose desktop has no notifications.
  void show_message(const QString& summary, const QString& body);

  QMenu* menu() const { return menu_.get(); }

 private:
  void make_icon();

  QIcon image_;
  QIcon busy_image_;
  bool busy_ = false;
  QString line_;
  Commands commands_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::function<void()> on_stopped_;
  bool stopped_ = false;
};

}  // namespace ui
