#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/event_guard.h"
#include "app/paths.h"
#include "app/quillmint_app.h"
#include "engine/chat_client.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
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

  app::QuillmintApp window;

  window.bring_to_front();
  window.keep_on_top(true);
  QTimer::singleShot(100, &window, [&window] { window.keep_on_top(false); });

  platform::on_termination_request([&window] {
    QMetaObject::invokeMethod(&window, [&window] { window.quit_app(); }, Qt::QueuedConnection);
  });

  const int status = application.exec();
  // Verb workers still running are abandoned: end the process without
  // unwinding the objects they might still be using.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
