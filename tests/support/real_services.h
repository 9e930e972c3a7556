#pragma once
// The services a user meets, for tests that build the real application
// object: the real secret store, the real clipboard, the real hotkey service.
// A test replaces one member with a double only for a failure the real part
// can't be made to show.

#include <memory>

#include "app/qt_clipboard.h"
#include "app/services.h"
#include "app/system_secret_store.h"
#include "platform/autostart.h"
#include "platform/clipboard_reader.h"
#include "platform/hotkey_service.h"
#include "platform/window_capture.h"

namespace qm_test {

inline app::Services real_services() {
  app::Services services;
  services.secret_store = app::make_system_secret_store();
  services.clipboard = std::make_shared<app::QtClipboard>(platform::make_clipboard_reader());
  services.start_hotkeys = [] { return platform::make_hotkey_service(); };
  services.autostart = platform::make_autostart();
  services.window_capture = platform::make_window_capture();
  return services;
}

}  // namespace qm_test
