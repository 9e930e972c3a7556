#pragma once
// What the application object is handed: the services that reach outside the
// process. main.cpp builds the real ones; a test builds the real ones where a
// user would meet them and a double only for a failure the real part can't be
// made to show.

#include <functional>
#include <memory>
#include <vector>

#include "app/settings_store.h"
#include "engine/clipboard.h"
#include "platform/autostart.h"
#include "platform/desktop_notifications.h"
#include "platform/display_services.h"
#include "platform/hotkey_service.h"
#include "platform/session_bus.h"
#include "platform/window_capture.h"
#include "platform/window_stacking.h"

namespace app {

struct Services {
  // The desktop's session bus, shared with the secret store that reaches
  // the keyring over it; the tray follows its watcher there. May be null.
  std::shared_ptr<platform::SessionBus> session_bus;
  std::unique_ptr<SecretStore> secret_store;
  // Shared with the verb workers, which may outlive the application object.
  std::shared_ptr<engine::Clipboard> clipboard;
  // Started once the layout is built; a failure to start is reported and the
  // window goes on without hotkeys.
  std::function<std::unique_ptr<platform::HotkeyService>()> start_hotkeys;
  // The start-at-login entries, brought in line at every settings save.
  std::unique_ptr<platform::Autostart> autostart;
  // Pictures of the main window for "Save Mockup".
  std::unique_ptr<platform::WindowCapture> window_capture;
  // Above other windows for the first moments after start.
  std::unique_ptr<platform::WindowStacking> window_stacking;
  // What the session lacks, said on the console and in the activity log at
  // start.
  std::vector<platform::Limitation> limitations;
  // Where a failure is shown outside the window. Null: through the tray
  // icon's balloon, when there is a tray.
  std::unique_ptr<platform::DesktopNotifications> notifications;
};

}  // namespace app
