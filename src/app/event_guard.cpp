/*
 * Everything thrown by guarded functions and by Qt event delivery ends in run_guarded, which turns
 * it into one report line.
 */
#include "app/event_guard.h"

#include <exception>
#include <iostream>
#include <string>

namespace app {

void report_handler_failure(std::string_view context, std::string_view what) {
  std::string line = "Quillmint: ";
  line.append(context).append(": ").append(what).append("\n");
  std::cerr << line << std::flush;
}

void run_guarded(std::string_view context, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_handler_failure(context, e.what());
  } catch (...) {
    report_handler_failure(context, "unknown failure");
  }
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  // Stays false when delivery throws, so Qt then sees the event as not handled.
  bool handled = false;
  run_guarded("event handler", [&] { handled = QApplication::notify(receiver, event); });
  return handled;
}

}  // namespace app
