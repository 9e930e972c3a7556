#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/event_guard.h"
#include "app/paths.h"
#include "app/qt_clipboard.h"
#include "app/quillmint_app.h"
#include "app/services.h"
#include "app/system_secret_store.h"
#include "app/tray.h"
#include "app/ui_thread.h"
#include "platform/autostart.h"
#include "platform/clipboard_reader.h"
#include "platform/file_system.h"
#include "platform/hotkey_service.h"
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
    std::cerr << "Quillmint can't create its data folder " << e.path1().string() << ": " << e.code().message()
              << std::endl;
    return 1;
  }
  platform::remove_stale_temporaries(app::file_constants().user_data_dir);

  // The program takes no arguments; don't let the toolkit read any either.
  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("quillmint"), nullptr};
  app::GuardedApplication application(qt_argc, qt_argv);
  application.setApplicationName(QStringLiteral("Quillmint"));
  application.setQuitOnLastWindowClosed(false);
  ui::apply_theme(application);

  // The one place that picks the real services.
  app::Services services;
  services.secret_store = app::make_system_secret_store();
  services.clipboard = std::make_shared<app::QtClipboard>(platform::make_clipboard_reader());
  services.start_hotkeys = [] { return platform::make_hotkey_service(); };
  services.autostart = platform::make_autostart();
  services.window_capture = platform::make_window_capture();

  // The window is on screen before construction ends (the keys are read
  // after it), so a termination request can come while it is still built:
  // it then ends the start there, with status 0 all the same.
  app::QuillmintApp* running = nullptr;
  bool quit_during_start = false;
  platform::on_termination_request([&running, &quit_during_start] {
    app::post_to_ui([&running, &quit_during_start] {
      if (running) {
        running->quit_app();
      } else {
        quit_during_start = true;
        QCoreApplication::exit(0);
      }
    });
  });

  app::QuillmintApp window(std::move(services));
  running = &window;

  app::start_tray_thread(window);

  const int status = quit_during_start ? 0 : application.exec();
  // Verb workers still running are abandoned: end the process without
  // unwinding the objects they might still be using.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
