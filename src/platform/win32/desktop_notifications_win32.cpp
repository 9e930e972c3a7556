// On Windows the notification area's own balloon is the desktop's
// notification, and it already takes the place of the one before.
#include "platform/desktop_notifications.h"

namespace platform {

std::unique_ptr<DesktopNotifications> make_desktop_notifications(const std::string&,
                                                                 const std::filesystem::path&) {
  return nullptr;
}

}  // namespace platform
