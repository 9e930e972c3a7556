#include "app/quillmint_app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QWindow>
#include <iostream>

#include "app/event_guard.h"
#include "app/icons.h"
#include "app/keychain_secret_store.h"
#include "app/paths.h"
#include "app/qt_clipboard.h"
#include "engine/hotkey_binding.h"
#include "engine/verbs_file.h"
#include "platform/window_stacking.h"
#include "ui/main_layout.h"

namespace app {

namespace {

// Close hides the window instead of destroying it: hotkeys and the tray carry
// on. Without a tray there would be no way back to a hidden window, so then it
// is only minimised.
class HideOnClose : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    auto* window = static_cast<QWidget*>(watched);
    event->ignore();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      window->hide();
    } else {
      window->showMinimized();
    }
    return true;
  }
};

}  // namespace

QuillmintApp::QuillmintApp()
    : history(std::make_shared<engine::ActivityLog>()),
      secret_store_(std::make_unique<KeychainSecretStore>()),
      client_(std::make_shared<engine::ClientSnapshotHolder>()),
      clipboard_(std::make_unique<QtClipboard>()) {
  setWindowTitle(QStringLiteral("Quillmint"));
  resize(950, 650);

  settings = load_settings();
  update_client();
  active_verbs.clear();

  run_context_ = std::make_shared<engine::VerbRunContext>(
      engine::VerbRunContext{clipboard_.get(), client_.get(), history.get(), &std::cerr});

  run_icon_step();
  setup_ui();

  run_guarded("starting the hotkey service", [&] { hotkeys_ = platform::make_hotkey_service(); });
  run_guarded("loading the verbs", [&] { load_verbs(); });
  run_guarded("drawing the verbs page", [&] { show_verbs(); });

  setup_protocol();
  bring_to_front();
}

QuillmintApp::~QuillmintApp() = default;

SettingsRecord QuillmintApp::load_settings() {
  return app::load_settings(file_constants().SETTINGS_FILE, *secret_store_);
}

void QuillmintApp::save_settings() {
  app::save_settings(settings, file_constants().SETTINGS_FILE, *secret_store_);
  update_client();
}

void QuillmintApp::update_client() {
  engine::ProviderSettings provider;
  provider.provider = setting_text(settings, "provider");
  provider.openai_key = setting_text(settings, "openai_key");
  provider.universal_key = setting_text(settings, "universal_key");
  provider.base_url = setting_text(settings, "base_url");
  provider.local_url = setting_text(settings, "local_url");
  provider.model = setting_text(settings, "model");
  client_->publish(engine::make_client_snapshot(provider));
}

void QuillmintApp::load_verbs() {
  const auto& files = file_constants();
  auto verbs = engine::read_verbs_file({files.CONFIG_FILE, files.DEFAULT_VERBS_FILE});
  if (!verbs) return;
  active_verbs = std::move(*verbs);
  // A verb that can't be bound ends binding quietly; the list stays as read.
  try {
    rebind_all();
  } catch (const std::exception&) {
  }
}

void QuillmintApp::rebind_all() {
  if (!hotkeys_) throw std::runtime_error("The global hotkey service is not running.");
  std::weak_ptr<const engine::VerbRunContext> context = run_context_;
  engine::rebind_all(
      active_verbs, *hotkeys_,
      [context](const std::string& name, const std::string& system, const std::string& user) {
        if (auto ctx = context.lock()) engine::start_verb_worker(ctx, name, system, user);
      },
      &std::cout);
}

void QuillmintApp::handle_save_verb(engine::Verb new_v, std::optional<std::string> old_name) {
  if (old_name) engine::remove_verbs_named(active_verbs, *old_name);
  active_verbs.push_back(std::move(new_v));
  save_verbs_to_yaml();
  reload_all();
}

void QuillmintApp::delete_verb(const std::string& name) {
  engine::remove_verbs_named(active_verbs, name);
  save_verbs_to_yaml();
  reload_all();
}

void QuillmintApp::save_verbs_to_yaml() {
  engine::save_verbs_file(file_constants().CONFIG_FILE, active_verbs);
}

void QuillmintApp::reload_all() {
  load_verbs();
  show_verbs();
  log_activity("System", "Configuration reloaded.");
}

void QuillmintApp::log_activity(const std::string& verb, const std::string& output) {
  history->log_activity(verb, output);
}

void QuillmintApp::run_icon_step() {
  const auto& files = file_constants();
  Icons icons = load_icons(files.ICON_PATH, files.ICON_ICO_PATH);
  if (!icons.window_icon.isNull()) setWindowIcon(icons.window_icon);
  icon_image = icons.logo;
}

void QuillmintApp::setup_ui() {
  ui::build_main_layout(*this);
  connect(sidebar_btn_reload, &QPushButton::clicked, this, guarded("Reload YAML", [this] { reload_all(); }));
  show_verbs();
}

void QuillmintApp::clear_main() {
  // Detach first so the page is gone at once; delete later because the
  // handler that asked for a new page may belong to a widget of the old one.
  for (QWidget* child : page_area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->setParent(nullptr);
    child->deleteLater();
  }
}

void QuillmintApp::show_verbs() { clear_main(); }

void QuillmintApp::setup_protocol() { installEventFilter(new HideOnClose(this)); }

void QuillmintApp::quit_app(QObject* icon, QObject* /*item*/) {
  if (icon) QMetaObject::invokeMethod(icon, "hide");
  QCoreApplication::exit(0);
}

void QuillmintApp::bring_to_front() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void QuillmintApp::keep_on_top(bool on) {
  platform::set_keep_above(static_cast<std::uintptr_t>(winId()), on);
}

}  // namespace app
