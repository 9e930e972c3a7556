#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/event_guard.h"
#include "app/paths.h"
#include "app/quillmint_app.h"
#include "app/services.h"
#include "app/system_clipboard.h"
#include "app/system_secret_store.h"
#include "app/toolkit_listening.h"
#include "app/toolkit_window_capture.h"
#include "app/tray.h"
#include "app/ui_thread.h"
#include "platform/autostart.h"
#include "platform/desktop_notifications.h"
#include "platform/display_services.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "ui/keyboard.h"
#include "ui/theme.h"

namespace {

// The first display system of this OS that the session has, chosen once for
// the whole run. Without one: why, on the error stream, and nothing.
std::unique_ptr<platform::DisplayServices> open_display() {
  std::string named_problems, last_problem;
  for (const platform::DisplaySystem& system : platform::display_systems()) {
    try {
      return system.open();
    } catch (const platform::DisplayUnavailable& e) {
      // A display the session names but that can't be reached says more
      // than one it doesn't name at all.
      if (e.named) named_problems += (named_problems.empty() ? "" : " ") + std::string(e.what());
      last_problem = e.what();
    }
  }
  std::cerr << (named_problems.empty() ? last_problem : named_problems) << std::endl;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process();

  const std::unique_ptr<platform::DisplayServices> display = open_display();
  if (!display) return 1;
  // The toolkit draws on the display the services serve, unless the user
  // asked for another.
  if (const std::string plugin = display->toolkit_platform();
      !plugin.empty() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(plugin));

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
  ui::install_keyboard_conventions(application);
  app::quieten_toolkit_while_inactive(application, *display);

  // The one place that picks the real services.
  app::Services services;
  services.session_bus = platform::make_session_bus();
  services.secret_store = app::make_system_secret_store(services.session_bus);
  auto clipboard = std::make_shared<app::SystemClipboard>(display->make_clipboard_reader(),
                                                          display->make_clipboard_writer());
  services.clipboard = clipboard;
  services.start_hotkeys = [d = display.get()] { return d->make_hotkey_service(); };
  services.autostart = platform::make_autostart();
  services.autostart->remove_stale_temporaries(app::APP_NAME);
  services.window_capture = display->make_window_capture();
  if (!services.window_capture) services.window_capture = std::make_unique<app::ToolkitWindowCapture>();
  services.window_stacking = display->make_window_stacking();
  services.limitations = display->limitations();
  services.notifications = platform::make_desktop_notifications("Quillmint", app::file_constants().ICON_PATH);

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
  // The desktop keeps no hotkey of a program that has ended.
  window.release_hotkeys();
  // The last answer, if the clipboard still holds it, outlives the process.
  clipboard->hand_over();
  // Verb workers still running are abandoned: end the process without
  // unwinding the objects they might still be using.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
