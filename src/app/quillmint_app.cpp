#include "app/quillmint_app.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>
#include <iostream>

#include "app/event_guard.h"
#include "app/icons.h"
#include "app/paths.h"
#include "app/ui_thread.h"
#include "engine/hotkey_binding.h"
#include "engine/verb_prompts.h"
#include "engine/verbs_file.h"
#include "platform/paths.h"
#include "ui/main_layout.h"
#include "ui/settings_page.h"
#include "ui/tray_icon.h"
#include "ui/verb_editor.h"
#include "ui/verbs_page.h"
#include "windows/start_at_login.h"
#include "windows/window_snapshot.h"

namespace app {

namespace {

// How long a question to the tray's watcher may take before the answer is
// "no host" (a close then minimises instead of hiding).
constexpr std::chrono::milliseconds kTrayQuestionTime{1000};

// Close hides the window instead of destroying it: hotkeys and the tray carry
// on. Unless our own icon is shown in a tray there would be no way back to a
// hidden window, so then it is only minimised.
class HideOnClose : public QObject {
 public:
  HideOnClose(QObject* parent, std::function<bool()> can_hide)
      : QObject(parent), can_hide_(std::move(can_hide)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    auto* window = static_cast<QWidget*>(watched);
    event->ignore();
    if (can_hide_()) {
      window->hide();
    } else {
      window->showMinimized();
    }
    return true;
  }

 private:
  std::function<bool()> can_hide_;
};

// Workers tell of their runs from their own threads; the application hears of
// them on the UI thread, for as long as it is there.
class PostedRunObserver : public engine::RunObserver {
 public:
  explicit PostedRunObserver(QuillmintApp* app) : app_(app) {}
  void run_waiting(const std::string& name) override {
    post([name](QuillmintApp& app) { app.run_waiting(name); });
  }
  void run_ended(const std::string& name, const engine::RunOutcome& outcome, bool waited) override {
    post([name, outcome, waited](QuillmintApp& app) { app.run_ended(name, outcome, waited); });
  }

 private:
  template <typename Fn>
  void post(Fn fn) {
    try {
      post_to_ui([app = app_, fn = std::move(fn)] {
        if (app) fn(*app);
      });
    } catch (...) {
    }
  }
  QPointer<QuillmintApp> app_;
};

// The local time of day, "HH:mm", for the line of the run that just ended,
// on the UI thread. Asking the toolkit for the local time has the C library
// look at the system's time zone file every time; the offset from UTC only
// changes on a quarter of an hour (every zone's transitions fall there), so
// it is asked once a quarter.
std::string local_clock_now() {
  static qint64 quarter = -1;
  static int offset = 0;
  const QDateTime utc = QDateTime::currentDateTimeUtc();
  if (const qint64 now = utc.toSecsSinceEpoch() / 900; now != quarter) {
    quarter = now;
    offset = QDateTime::currentDateTime().offsetFromUtc();
  }
  return utc.addSecs(offset).time().toString(QStringLiteral("HH:mm")).toStdString();
}

std::string joined_names(const std::vector<std::string>& names) {
  constexpr size_t kShown = 5;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

}  // namespace

QuillmintApp::QuillmintApp(Services services)
    : history(std::make_shared<engine::ActivityLog>()),
      services_(std::move(services)),
      client_(std::make_shared<engine::ClientSnapshotHolder>()) {
  setWindowTitle(QStringLiteral("Quillmint"));
  resize(950, 650);
  active_verbs.clear();

  engine::VerbRunContext context{services_.clipboard, client_, history, &std::cerr};
  context.observer = std::make_shared<PostedRunObserver>(this);
  run_context_ = std::make_shared<engine::VerbRunContext>(std::move(context));

  // The icon step: the files are decoded meanwhile, on a thread of their own.
  IconFiles icon_files(file_constants().ICON_PATH, file_constants().ICON_ICO_PATH);
  icon_image = icon_files.logo();
  setup_ui();

  // What will not work here, before anything that depends on it.
  for (const platform::Limitation& limitation : services_.limitations) {
    std::cout << limitation.summary << ". " << limitation.detail << std::endl;
    // A failure the user meets at once, told where they look.
    history->log_activity("System", limitation.summary, true);
    notify(limitation.summary, limitation.detail);
  }

  run_guarded("starting the hotkey service", [&] {
    if (services_.start_hotkeys) hotkeys_ = services_.start_hotkeys();
    if (!hotkeys_) return;
    QPointer<QuillmintApp> self(this);
    hotkeys_->on_registration_changed([self](const std::string& text, const std::string& refusal) {
      post_to_ui([self, text, refusal] {
        if (self) self->hotkey_changed(text, refusal);
      });
    });
  });
  run_guarded("loading the verbs", [&] { load_verbs(); });
  const QIcon window_icon = run_icon_step(icon_files);
  run_guarded("drawing the verbs page", [&] { show_verbs(); });

  setup_protocol();
  // Shown, raised and focused, and above other windows for its first 100 ms.
  bring_to_front();
  keep_on_top(true);
  QTimer::singleShot(100, this, [this] { keep_on_top(false); });
  // Connected once the window is on its way to the screen (the bus's
  // handshakes are waited for), and before any client of the bus is: the bus
  // may go away without taking the process with it.
  if (services_.session_bus) watch_session_bus();
  // The window manager reads it (all its sizes) when it comes, rather than
  // before it can put the window on screen.
  if (!window_icon.isNull()) setWindowIcon(window_icon);

  // The window first; then what the first run needs, and nothing before it.
  // Nothing drawn so far reads the settings. The secret store's wait runs the
  // event loop, which sends the window to the X server and paints it; a
  // hotkey pressed meanwhile waits for this first snapshot. The window
  // system's input waits too, but a screen reader's requests are handled in
  // that loop: what they start is held until the record is whole.
  settings = load_settings();
  update_client();
  starting_ = false;
  std::vector<std::function<void()>> held = std::move(held_);
  for (auto& fn : held) fn();
}

void QuillmintApp::handle(std::string_view context, std::function<void()> fn) {
  if (starting_) {
    held_.push_back([context = std::string(context), fn = std::move(fn)] { run_guarded(context, fn); });
    return;
  }
  run_guarded(context, fn);
}

void QuillmintApp::watch_session_bus() {
  platform::SessionBus& bus = *services_.session_bus;
  bus.connect();
  // While it is gone, a look once a second: a bus that comes back is used at
  // once, not first at the next save.
  bus_retry_ = new QTimer(this);
  bus_retry_->setInterval(1000);
  connect(bus_retry_, &QTimer::timeout, this, [this] {
    if (services_.session_bus->connect()) bus_retry_->stop();
  });
  bus.on_lost([this] {
    const bool store_recovers = services_.session_bus->secret_store_recovers();
    std::cerr
        << "Quillmint: the session bus has gone away: hotkeys and the clipboard carry on; the tray icon "
        << (store_recovers ? "and the secret store wait" : "waits") << " for a bus to come back"
        << (store_recovers ? "" : ", the secret store stays unavailable until Quillmint is started again")
        << "\n"
        << std::flush;
    bus_retry_->start();
  });
  bus.on_back([this] {
    bus_retry_->stop();
    std::cerr << "Quillmint: a session bus is back: the tray icon "
              << (services_.session_bus->secret_store_recovers() ? "and the secret store use" : "uses")
              << " it\n"
              << std::flush;
    if (tray_icon && tray_over_bus_) tray_icon->register_again();
  });
  // The toolkit registers its icon once: a new watcher would never hear of it.
  bus.on_tray_watcher([this] {
    if (tray_icon && tray_over_bus_) tray_icon->register_again();
  });
}

QuillmintApp::~QuillmintApp() = default;

SettingsRecord QuillmintApp::load_settings() {
  SettingsFileState state = SettingsFileState::absent;
  std::string unread;
  SettingsRecord record =
      app::load_settings(file_constants().SETTINGS_FILE, *services_.secret_store, &state, &unread);
  keep_settings_file_ = state == SettingsFileState::unusable;
  if (!unread.empty()) std::cerr << "Quillmint: " << unread << "\n" << std::flush;
  return record;
}

void QuillmintApp::save_settings() {
  try {
    save_settings_files();
  } catch (const SecretStoreError& e) {
    report_failure("System", "Key not saved", e.what());
    throw;
  } catch (const std::exception& e) {
    report_failure("System", "Settings not saved", e.what());
    throw;
  }
  update_client();
  update_autostart();
}

void QuillmintApp::save_settings_files() {
  const auto& file = file_constants().SETTINGS_FILE;
  if (keep_settings_file_) {
    // The user's file, with whatever a hand edit broke, stays beside the new
    // one; a failure here ends the save before the file is replaced.
    if (const auto kept = keep_unreadable_settings(file)) {
      std::cerr << "The settings file " << file.string() << " could not be used, so it is kept as "
                << kept->string() << " and a new one is written." << std::endl;
    }
    keep_settings_file_ = false;
  }
  app::save_settings(settings, file, *services_.secret_store);
}

void QuillmintApp::update_client() {
  client_->publish(engine::make_client_snapshot(provider_settings(settings)));
}

void QuillmintApp::load_verbs() {
  const auto& files = file_constants();
  std::string problem;
  auto verbs = engine::read_verbs_file({files.CONFIG_FILE, files.DEFAULT_VERBS_FILE}, &problem);
  if (!verbs) {
    if (!problem.empty()) {
      report_failure("System", "Verbs file not read",
                     files.CONFIG_FILE.filename().string() + ": " + problem +
                         ". The verbs in use stay as they were; fix " + files.CONFIG_FILE.string() +
                         " and press Reload YAML.");
    }
    return;
  }
  active_verbs = std::move(*verbs);
  // A verb that can't be bound ends binding; the list stays as read.
  try {
    rebind_all();
  } catch (const std::exception& e) {
    report_unbound(e.what());
  }
}

void QuillmintApp::report_unbound(const std::string& reason) {
  std::vector<std::string> names;
  for (size_t i = 0; i < bound_verbs_.size() && i < verb_bindings_.size(); ++i) {
    if (verb_bindings_[i].bound) continue;
    names.push_back(engine::field_text(bound_verbs_[i], "name").value_or("verb " + std::to_string(i + 1)));
  }
  if (names.empty()) return;
  report_failure("System", "Hotkeys not bound", reason + " Not bound: " + joined_names(names) + ".");
}

void QuillmintApp::rebind_all() {
  bound_verbs_ = active_verbs;
  verb_bindings_.clear();
  // The verbs the service holds, whose state it may change later on its own.
  const auto note_registered = [this] {
    registered_.clear();
    for (const engine::VerbBinding& binding : verb_bindings_) registered_.push_back(binding.bound);
  };
  try {
    if (!hotkeys_) throw std::runtime_error("The global hotkey service is not running.");
    std::weak_ptr<const engine::VerbRunContext> context = run_context_;
    engine::rebind_all(
        active_verbs, *hotkeys_,
        [context](const engine::VerbPrompts& verb) {
          if (auto ctx = context.lock()) engine::start_verb_worker(ctx, verb);
        },
        &std::cout, &verb_bindings_);
  } catch (const std::exception& e) {
    if (verb_bindings_.size() != bound_verbs_.size())
      verb_bindings_.assign(bound_verbs_.size(), {false, e.what()});
    note_registered();
    throw;
  }
  note_registered();
}

void QuillmintApp::hotkey_changed(const std::string& text, const std::string& refusal) {
  std::vector<std::string> lost;
  for (size_t i = 0; i < bound_verbs_.size() && i < verb_bindings_.size() && i < registered_.size(); ++i) {
    if (!registered_[i] || engine::field_text(bound_verbs_[i], "hotkey") != text) continue;
    if (!refusal.empty() && verb_bindings_[i].bound)
      lost.push_back(engine::field_text(bound_verbs_[i], "name").value_or("verb " + std::to_string(i + 1)));
    verb_bindings_[i] = refusal.empty() ? engine::VerbBinding{true, ""} : engine::VerbBinding{false, refusal};
  }
  if (!lost.empty())
    report_failure("System", "Hotkeys not bound", refusal + " Not bound: " + joined_names(lost) + ".");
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
  try {
    engine::save_verbs_file(file_constants().CONFIG_FILE, active_verbs);
  } catch (const std::exception& e) {
    report_failure("System", "Verbs not saved", e.what());
    throw;
  }
}

void QuillmintApp::reload_all() {
  load_verbs();
  show_verbs();
  log_activity("System", "Configuration reloaded.");
}

void QuillmintApp::log_activity(const std::string& verb, const std::string& output) {
  history->log_activity(verb, output);
}

void QuillmintApp::report_failure(const std::string& verb, const std::string& summary,
                                  const std::string& description) {
  history->log_failure(verb, description);
  notify(summary, description);
}

void QuillmintApp::notify(const std::string& summary, const std::string& body) {
  if (services_.notifications) {
    services_.notifications->show(summary, body);
  } else if (tray_icon) {
    tray_icon->show_message(QString::fromStdString(summary), QString::fromStdString(body));
  }
}

void QuillmintApp::run_waiting(const std::string& name) {
  run_status_.waiting(name);
  show_run_status();
}

void QuillmintApp::run_ended(const std::string& name, const engine::RunOutcome& outcome, bool waited) {
  run_status_.ended(name, outcome, waited, local_clock_now());
  show_run_status();
  if (outcome.kind == engine::RunOutcome::Kind::failed) notify(name + " failed", outcome.reason);
}

void QuillmintApp::show_run_status() {
  if (tray_icon) tray_icon->set_status(run_status_.busy(), QString::fromStdString(run_status_.line()));
}

QIcon QuillmintApp::run_icon_step(IconFiles& files) {
  if (icon_image.isNull()) return {};
  QIcon icon = files.window_icon();
  if (icon.isNull()) {
    // No logo then either. Nothing is on screen yet: the sidebar is built
    // anew without it, as it would have been.
    icon_image = QPixmap();
    setup_ui();
  }
  return icon;
}

void QuillmintApp::setup_ui() {
  const ui::MainLayout layout = ui::build_main_layout(*this, icon_image);
  sidebar_frame = layout.sidebar_frame;
  sidebar_btn_verbs = layout.sidebar_btn_verbs;
  sidebar_btn_settings = layout.sidebar_btn_settings;
  sidebar_btn_reload = layout.sidebar_btn_reload;
  sidebar_btn_screenshot = layout.sidebar_btn_screenshot;
  main_container = layout.main_container;
  page_area = layout.page_area;
  connect(sidebar_btn_reload, &QPushButton::clicked, this,
          [this] { handle("Reload YAML", [this] { reload_all(); }); });
  connect(sidebar_btn_verbs, &QPushButton::clicked, this,
          [this] { handle("Active Verbs", [this] { show_verbs(); }); });
  connect(sidebar_btn_screenshot, &QPushButton::clicked, this,
          [this] { handle("Save Mockup", [this] { capture_screenshot(); }); });
  connect(sidebar_btn_settings, &QPushButton::clicked, this,
          [this] { handle("Settings", [this] { show_settings(); }); });
  show_verbs();
}

void QuillmintApp::clear_main() { ui::clear_page(page_area); }

void QuillmintApp::setup_protocol() {
  installEventFilter(new HideOnClose(this, [this] { return tray_shown(); }));
}

void QuillmintApp::quit_app(QObject* icon, QObject* /*item*/) {
  if (auto* tray = dynamic_cast<ui::TrayIcon*>(icon)) tray->stop();
  QCoreApplication::exit(0);
}

void QuillmintApp::release_hotkeys() { hotkeys_.reset(); }

void QuillmintApp::bring_to_front() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void QuillmintApp::keep_on_top(bool on) {
  if (services_.window_stacking)
    services_.window_stacking->set_keep_above(static_cast<std::uintptr_t>(winId()), on);
}

// Verbs page and editor.

namespace {

void remove_records(engine::VerbList& verbs, const engine::Verb& record) {
  std::erase_if(verbs, [&](const engine::Verb& v) { return v == record; });
}

}  // namespace

void QuillmintApp::show_verbs() {
  clear_main();
  // The buttons act on the verbs as drawn, whatever the list holds by the
  // time they are pressed.
  auto drawn = std::make_shared<const engine::VerbList>(active_verbs);
  ui::VerbsPageData data;
  for (size_t i = 0; i < drawn->size(); ++i) {
    const engine::Verb& verb = (*drawn)[i];
    const engine::VerbBinding binding = binding_of(i);
    data.verbs.push_back({engine::field_text(verb, "name").value_or(std::string()),
                          engine::field_text(verb, "hotkey").value_or(std::string()), binding.bound,
                          binding.reason});
  }
  data.activity = history->entries();

  ui::VerbsPageActions actions;
  actions.on_new = [this] { handle("+ New Verb", [this] { open_editor(std::nullopt); }); };
  actions.on_edit = [this, drawn](size_t row) {
    handle("Edit", [this, drawn, row] { open_editor((*drawn)[row]); });
  };
  actions.on_delete = [this, drawn](size_t row) {
    // A copy: the deletion redraws the page, which drops `drawn` with it.
    const engine::Verb verb = (*drawn)[row];
    handle("Del", [this, verb] { delete_drawn_verb(verb); });
  };
  ui::build_verbs_page(page_area, data, actions);
}

engine::VerbBinding QuillmintApp::binding_of(size_t index) const {
  const engine::Verb& verb = active_verbs.at(index);
  if (index < bound_verbs_.size() && index < verb_bindings_.size() && bound_verbs_[index] == verb)
    return verb_bindings_[index];
  // The list changed without a rebind: only a failed save does that.
  for (size_t i = 0; i < bound_verbs_.size() && i < verb_bindings_.size(); ++i)
    if (bound_verbs_[i] == verb) return verb_bindings_[i];
  return {false, "not bound: the verbs file could not be saved"};
}

void QuillmintApp::open_editor(std::optional<engine::Verb> verb) {
  // A record without a name is replaced as that very record; one with a name
  // replaces every verb of that name.
  const bool nameless = verb && !engine::field_text(*verb, "name");
  const engine::Verb drawn = verb.value_or(engine::Verb{});
  new ui::VerbEditor(this, std::move(verb),
                     [this, nameless, drawn](engine::Verb new_v, std::optional<std::string> original_name) {
                       // A save that fails leaves the list as it was, so pressing
                       // "Mint Verb" again, once the file is writable, stores the
                       // verb once and not twice.
                       engine::VerbList before = active_verbs;
                       // The editor shows the prompts only: the verb keeps its
                       // own model and temperature through an edit.
                       engine::carry_own_choices(drawn, new_v);
                       bool stored = false;
                       run_guarded("Mint Verb", [&] {
                         if (nameless) {
                           remove_records(active_verbs, drawn);
                           original_name.reset();
                         }
                         handle_save_verb(std::move(new_v), std::move(original_name));
                         stored = true;
                       });
                       if (!stored) active_verbs = std::move(before);
                       return stored;
                     });
}

void QuillmintApp::delete_drawn_verb(const engine::Verb& verb) {
  if (auto name = engine::field_text(verb, "name")) {
    delete_verb(*name);
    return;
  }
  remove_records(active_verbs, verb);
  save_verbs_to_yaml();
  reload_all();
}

}  // namespace app

namespace app {

// Start at login and snapshot.

void QuillmintApp::update_autostart() {
  if (!services_.autostart) return;
  const char* key = engine::key_name(Setting::auto_start);
  const auto value = settings.contains(key) ? settings[key] : SettingsRecord(false);
  windows::update_autostart(auto_start_on(value), *services_.autostart, platform::executable_path(),
                            &std::cout);
}

}  // namespace app

namespace app {

namespace {

// 8-bit RGB without alpha, through Qt's PNG writer.
void write_png(const windows::RgbImage& image, const std::filesystem::path& file) {
  const QImage picture(image.rgb.data(), image.width, image.height, image.width * 3, QImage::Format_RGB888);
  QFile out(QString::fromStdString(file.string()));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw std::runtime_error("cannot write " + file.string() + ": " + out.errorString().toStdString());
  }
  QImageWriter writer(&out, "png");
  if (!writer.write(picture)) {
    throw std::runtime_error("cannot write " + file.string() + ": " + writer.errorString().toStdString());
  }
  if (!out.flush() || out.error() != QFileDevice::NoError) {
    throw std::runtime_error("cannot write " + file.string() + ": " + out.errorString().toStdString());
  }
}

}  // namespace

bool QuillmintApp::capture_screenshot() {
  windows::SnapshotSteps steps;
  steps.capture = services_.window_capture.get();
  steps.write_png = write_png;
  steps.log = [this](const std::string& verb, const std::string& text) {
    // Its two failures are the snapshot's own sentences.
    static const std::string kFailed = "Screenshot failed: ";
    if (text.rfind(kFailed, 0) == 0 || text == "Window not found for screenshot") {
      history->log_activity(verb, text, true);
      notify("Screenshot not saved", text);
    } else {
      log_activity(verb, text);
    }
  };
  steps.show_verbs = [this] { show_verbs(); };
  return windows::capture_screenshot(steps);
}
// Settings page.

void QuillmintApp::show_settings() {
  clear_main();
  ui::SettingsPageData data;
  if (services_.autostart)
    data.login_text = QString::fromStdString(services_.autostart->login_checkbox_text());
  data.auto_start =
      auto_start_on(settings.value(engine::key_name(Setting::auto_start), nlohmann::ordered_json(false)));
  data.provider = setting_text(settings, Setting::provider);
  ui::SettingsPageCallbacks callbacks;
  callbacks.on_auto_start = [this](int on) {
    const std::string key = engine::key_name(Setting::auto_start);
    handle("applying " + key, [this, key, on] { update_setting(key, on); });
  };
  callbacks.on_provider = [this](const std::string& provider) {
    const std::string key = engine::key_name(Setting::provider);
    handle("applying " + key, [this, key, provider] { update_setting(key, provider); });
  };
  provider_settings_frame =
      ui::build_settings_page(page_area, data, std::move(callbacks)).provider_settings_frame;
  render_provider_fields();
}

void QuillmintApp::render_provider_fields() {
  if (!provider_settings_frame) return;
  ui::ProviderFieldsCallbacks callbacks;
  // The context names the key, never the value: a key's text is not logged.
  callbacks.on_apply = [this](engine::Setting id, const std::string& value) {
    const std::string key = engine::key_name(id);
    handle("applying " + key, [this, key, value] { update_setting(key, value); });
  };
  callbacks.on_apply_universal = [this](const std::string& base_url, const std::string& key) {
    handle("Apply Universal Settings", [this, base_url, key] { save_univ(base_url, key); });
  };
  ui::render_provider_fields(provider_settings_frame, provider_settings(settings), std::move(callbacks));
}

void QuillmintApp::update_setting(const std::string& key, const nlohmann::ordered_json& val) {
  settings[key] = val;
  save_settings();
  log_activity("System", "Updated " + key);
  if (key == engine::key_name(Setting::provider)) render_provider_fields();
}

void QuillmintApp::save_univ(const std::string& base_url, const std::string& universal_key) {
  settings[engine::key_name(Setting::base_url)] = base_url;
  settings[engine::key_name(Setting::universal_key)] = universal_key;
  save_settings();
}

// Tray.

void QuillmintApp::create_tray(const QImage& image, std::function<void()> on_stopped) {
  QPointer<QuillmintApp> self(this);
  ui::TrayIcon::Commands commands;
  commands.show_window = [self] {
    post_to_ui([self] {
      if (self) self->show_from_tray();
    });
  };
  commands.quit = [self](ui::TrayIcon* icon, QAction* item) {
    QPointer<QObject> icon_ptr(icon), item_ptr(item);
    post_to_ui([self, icon_ptr, item_ptr] {
      if (self) self->quit_app(icon_ptr.data(), item_ptr.data());
    });
  };
  tray_icon = std::make_unique<ui::TrayIcon>(image, std::move(commands), std::move(on_stopped));
  show_run_status();
  tray_icon->run();
  // The toolkit has just chosen between a tray on the session bus and one
  // on the display, by this same question, once for the process.
  tray_over_bus_ = services_.session_bus && services_.session_bus->tray_host_present(kTrayQuestionTime);
}

void QuillmintApp::show_from_tray() {
  // A window the window manager restored from minimised, and that was hidden
  // since, would come up minimised again: the toolkit still tells the
  // manager so.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  if (!isVisible() && services_.window_stacking)
    services_.window_stacking->show_next_as_normal(static_cast<std::uintptr_t>(winId()));
  show();
  raise();
  activateWindow();
}

bool QuillmintApp::tray_shown() const {
  if (!tray_icon) return false;
  if (tray_over_bus_) return services_.session_bus->tray_host_shows_ours(kTrayQuestionTime);
  return tray_icon->shown_in_tray();
}

}  // namespace app
