#pragma once
// The services a user meets, for tests that build the real application
// object: the real secret store, the real clipboard, the real hotkey service.
// A test replaces one member with a double only for a failure the real part
// can't be made to show.

#include <memory>
#include <string_view>

#include "app/services.h"
#include "app/system_clipboard.h"
#include "app/system_secret_store.h"
#include "platform/autostart.h"
#include "platform/desktop_notifications.h"
#include "platform/display_services.h"
#include "platform/session_bus.h"

namespace qm_test {

// The display the tests that build the application object run on: on Linux
// an X11 desktop (scripts/with-desktop), elsewhere the system's one desktop.
inline std::shared_ptr<platform::DisplayServices> test_display() {
  const std::vector<platform::DisplaySystem> systems = platform::display_systems();
  for (const platform::DisplaySystem& system : systems)
    if (std::string_view(system.name) == "x11") return system.open();
  return systems.front().open();
}

inline app::Services real_services() {
  std::shared_ptr<platform::DisplayServices> display = test_display();
  app::Services services;
  services.session_bus = platform::make_session_bus();
  services.secret_store = app::make_system_secret_store(services.session_bus);
  services.clipboard = std::make_shared<app::SystemClipboard>(display->make_clipboard_reader(),
                                                              display->make_clipboard_writer());
  services.start_hotkeys = [display] { return display->make_hotkey_service(); };
  services.autostart = platform::make_autostart();
  services.window_capture = display->make_window_capture();
  services.window_stacking = display->make_window_stacking();
  services.notifications = platform::make_desktop_notifications("Quillmint", {});
  return services;
}

}  // namespace qm_test
