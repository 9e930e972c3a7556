#pragma once
// The platform's services on the Windows desktop, one file each; the
// display's services (display_services_win32.cpp) hand them out.
//
// Private to src/platform (and to the tests of these services).

#include <chrono>
#include <memory>

#include "platform/clipboard_reader.h"
#include "platform/clipboard_writer.h"
#include "platform/hotkey_service.h"
#include "platform/window_capture.h"
#include "platform/window_stacking.h"

namespace platform::win32 {

// RegisterHotKey on a thread of its own.
std::unique_ptr<HotkeyService> make_hotkey_service();

std::unique_ptr<ClipboardReader> make_clipboard_reader(
    std::chrono::milliseconds timeout = kClipboardReadTimeout);

// The clipboard owned by a hidden window of the writer's own thread.
std::unique_ptr<ClipboardWriter> make_clipboard_writer();

// GDI: the whole window, non-client area included.
std::unique_ptr<WindowCapture> make_window_capture();

// The topmost band.
std::unique_ptr<WindowStacking> make_window_stacking();

}  // namespace platform::win32
