#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/event_guard.h"
#include "app/keychain_secret_store.h"
#include "app/paths.h"
#include "app/qt_clipboard.h"
#include "app/quillmint_app.h"
#include "app/services.h"
#include "app/tray.h"
#include "app/ui_thread.h"
#include "engine/chat_client.h"
#include "platform/autostart.h"
#include "platform/clipboard_reader.h"
#include "platform/hotkey_service.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/window_capture.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
  platform::init_process();
  platform::init_threads();

  if (auto problem = platform::display_problem()) {
    std::cerr << *problem << std::endl;
    return 1;
  }

  try {
    app::file_constants();
  } catch (const std::filesystem::filesystem_error& e) {
    std::cerr << "Quillmint can't create its data folder " << e.path1().string() << ": "
              << e.code().message() << std::endl;
    return 1;
  }
  platform::remove_stale_temporaries(app::file_constants().user_data_dir);

  engine::init_chat_transport();

  // The program takes no arguments; don't let the toolkit read any either.
  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("quillmint"), nullptr};
  app::GuardedApplication application(qt_argc, qt_argv);
  application.setApplicationName(QStringLiteral("Quillmint"));
  application.setQuitOnLastWindowClosed(false);
  ui::apply_theme(application);

  // The one place that picks the real services.
  app::Services services;
  services.secret_store = std::make_unique<app::KeychainSecretStore>();
  services.clipboard = std::make_shared<app::QtClipboard>(platform::make_clipboard_reader());
  services.start_hotkeys = [] { return platform::make_hotkey_service(); };
  services.autostart = platform::make_autostart();
  services.window_capture = platform::make_window_capture();

  app::QuillmintApp window(std::move(services));

  window.bring_to_front();
  window.keep_on_top(true);
  QTimer::singleShot(100, &window, [&window] { window.keep_on_top(false); });
  app::start_tray_thread(window);

  platform::on_termination_request([&window] { app::post_to_ui([&window] { window.quit_app(); }); });

  const int status = application.exec();
  // Verb workers still running are abandoned: end the process without
  // unwinding the objects they might still be using.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
