#pragma once
// The platform's services for an X11 session, one file each; the display's
// services (display_services_x11.cpp) hand them out.
//
// Private to src/platform (and to the tests of these services).

#include <chrono>
#include <memory>

#include "platform/clipboard_reader.h"
#include "platform/clipboard_writer.h"
#include "platform/display_services.h"
#include "platform/hotkey_service.h"
#include "platform/toolkit_listening.h"
#include "platform/window_capture.h"
#include "platform/window_stacking.h"

namespace platform::x11 {

// The X11 display named by DISPLAY, with Xlib made safe for the hotkey
// thread's own connection first (XInitThreads, before any other Xlib call).
// Throws DisplayUnavailable.
std::unique_ptr<DisplayServices> open_display();

// XGrabKey on a thread and a display connection of its own. Throws
// std::runtime_error when the display can't be opened.
std::unique_ptr<HotkeyService> make_hotkey_service();

// The CLIPBOARD selection, read on a connection of the reader's own.
std::unique_ptr<ClipboardReader> make_clipboard_reader(
    std::chrono::milliseconds timeout = kClipboardReadTimeout);

// The CLIPBOARD selection owned on a connection of the writer's own, served by
// a thread of its own. Nothing is contacted until the first write.
std::unique_ptr<ClipboardWriter> make_clipboard_writer();

// The window manager's frame around the window, read from the root window.
std::unique_ptr<WindowCapture> make_window_capture();

// _NET_WM_STATE_ABOVE through the window manager.
std::unique_ptr<WindowStacking> make_window_stacking();

// The toolkit's connection (its xcb_connection_t) kept off the session's key
// state and clipboard owners while inactive. Null when `toolkit_connection`
// is null or the toolkit's clipboard window can't be found.
std::unique_ptr<ToolkitListening> make_toolkit_listening(void* toolkit_connection);

}  // namespace platform::x11
