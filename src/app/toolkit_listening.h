#pragma once
// The toolkit's connection to the display kept off the whole session's keys
// and clipboard while none of our windows has the keyboard
// (platform/toolkit_listening.h), where the display can.

#include <QGuiApplication>

#include "platform/display_services.h"

namespace app {

// Follows the application's active state from now on; nothing where the
// display has no such service or the toolkit draws elsewhere.
void quieten_toolkit_while_inactive(QGuiApplication& application, platform::DisplayServices& display);

}  // namespace app
