#pragma once
// The application object: the main window, and the owner of all state.

#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_status.h"
#include "app/services.h"
#include "app/settings_store.h"
#include "engine/activity_log.h"
#include "engine/client_snapshot.h"
#include "engine/hotkey_binding.h"
#include "engine/value.h"
#include "engine/verb_run.h"
#include "platform/hotkey_service.h"

class QFrame;
class QPushButton;
class QScrollArea;
class QTimer;
class QWidget;

namespace ui {
class TrayIcon;
}

namespace app {

class QuillmintApp : public QMainWindow {
 public:
  explicit QuillmintApp(Services services);
  ~QuillmintApp() override;

  // Settings (the record lives in `settings`).
  SettingsRecord load_settings();
  void save_settings();
  void update_client();

  // Verbs.
  void load_verbs();
  void handle_save_verb(engine::Verb new_v, std::optional<std::string> old_name);
  void delete_verb(const std::string& name);
  void save_verbs_to_yaml();
  void reload_all();
  void rebind_all();

  void log_activity(const std::string& verb, const std::string& output);
  // A failure the user must hear of wherever they look: the entry
  // "ERROR: <description>" under `verb`, marked as a failure, and the same
  // description as a desktop notification titled `summary`.
  void report_failure(const std::string& verb, const std::string& summary, const std::string& description);
  // The desktop notification alone, in place of the one shown before.
  void notify(const std::string& summary, const std::string& body);

  // Start at login and snapshot.
  void update_autostart();
  bool capture_screenshot();

  // Layout and pages.
  void setup_ui();
  void clear_main();
  void show_verbs();

  void setup_protocol();
  // Ends the event loop; main then ends the process with status 0. `icon`
  // and `item` are the tray's; the icon, when given, is stopped first.
  void quit_app(QObject* icon = nullptr, QObject* item = nullptr);
  // Stops the hotkey service, which gives every hotkey back to the desktop
  // (where the desktop keeps them for a program that ended without doing so:
  // a shortcuts portal's session, kglobalaccel's actions). For the end of
  // the process.
  void release_hotkeys();

  // Shows, raises and focuses the window; with `topmost`, it also stays above
  // other windows until keep_on_top(false).
  void bring_to_front();
  void keep_on_top(bool on);

  // Settings page.
  void show_settings();
  void render_provider_fields();
  // Sets, saves, logs "Updated <key>" and, for the provider, redraws the
  // provider fields. A failed save throws and the steps after it don't run;
  // the record keeps the new value.
  void update_setting(const std::string& key, const nlohmann::ordered_json& val);
  // "Apply Universal Settings": both values, one save, no entry, no redraw.
  void save_univ(const std::string& base_url, const std::string& universal_key);
  // The settings page's provider fields area; null once the page is gone.
  QPointer<QFrame> provider_settings_frame;

  // Tray.
  // Makes the tray icon and shows it; on the UI thread, posted there by the
  // tray thread (app/tray.h). `on_stopped` runs once the icon is stopped.
  void create_tray(const QImage& image, std::function<void()> on_stopped);
  // "Show Quillmint": the window ends shown, restored when minimised, raised
  // and focused (not topmost).
  void show_from_tray();
  // Whether our own icon is shown in a tray, so a hidden window can be found:
  // on the session bus, only while a host has it.
  bool tray_shown() const;
  std::unique_ptr<ui::TrayIcon> tray_icon;

  // Verb runs, as the workers tell of them (on the UI thread).
  void run_waiting(const std::string& name);
  void run_ended(const std::string& name, const engine::RunOutcome& outcome, bool waited);

  SettingsRecord settings;
  engine::VerbList active_verbs;
  std::shared_ptr<engine::ActivityLog> history;
  QPixmap icon_image;

  QFrame* sidebar_frame = nullptr;
  QPushButton* sidebar_btn_verbs = nullptr;
  QPushButton* sidebar_btn_settings = nullptr;
  QPushButton* sidebar_btn_reload = nullptr;
  QPushButton* sidebar_btn_screenshot = nullptr;
  QScrollArea* main_container = nullptr;
  // The scrollable frame's content: pages are its direct children.
  QWidget* page_area = nullptr;

  // Verbs page and editor.
  // Opens a verb editor on `verb` as drawn on the page; absent: a new verb.
  void open_editor(std::optional<engine::Verb> verb);
  // The drawn record's row "Del": every verb of its name, or, for a record
  // without a name, that record itself.
  void delete_drawn_verb(const engine::Verb& verb);
  // What the last binding made of `active_verbs[index]`.
  engine::VerbBinding binding_of(size_t index) const;

 private:
  // Runs a handler of the user's input; while the start-up still reads the
  // keys, holds it and runs it, in order, once the record is whole.
  void handle(std::string_view context, std::function<void()> fn);
  bool starting_ = true;
  std::vector<std::function<void()>> held_;

  // Reports the bus going away and coming back, and has the tray icon
  // register with every new watcher.
  void watch_session_bus();
  QTimer* bus_retry_ = nullptr;
  bool tray_over_bus_ = false;

  // The list as last bound, and what binding made of each of its verbs.
  engine::VerbList bound_verbs_;
  std::vector<engine::VerbBinding> verb_bindings_;
  // Which of them binding registered with the service.
  std::vector<bool> registered_;
  // The service refused a registered hotkey after a keyboard layout change,
  // or took it back (an empty refusal): the verbs page tells it as it tells
  // any refusal.
  void hotkey_changed(const std::string& text, const std::string& refusal);

  void run_icon_step();

  // Says which verbs the last binding left without their hotkey, and why.
  void report_unbound(const std::string& reason);
  RunStatus run_status_;
  void show_run_status();

  // Writes the keys and the settings file; what save_settings does before
  // the client and the autostart entry follow.
  void save_settings_files();

  // The settings file was there at load but could not be used: the first
  // save keeps it aside before replacing it.
  bool keep_settings_file_ = false;

  Services services_;
  std::shared_ptr<engine::ClientSnapshotHolder> client_;
  std::shared_ptr<const engine::VerbRunContext> run_context_;
  std::unique_ptr<platform::HotkeyService> hotkeys_;
};

}  // namespace app
