#pragma once
// The platform's services for a Wayland session. Each factory throws
// std::runtime_error, with a sentence for the user, where the session lacks
// what the service needs; which of them a session gets is decided once, at
// start.

#include <chrono>
#include <memory>
#include <string>

#include "platform/clipboard_reader.h"
#include "platform/clipboard_writer.h"
#include "platform/display_services.h"
#include "platform/hotkey_service.h"

namespace platform::wayland {

// The Wayland display named by WAYLAND_DISPLAY (or handed over as
// WAYLAND_SOCKET), with what it lacks found out at once. Throws
// DisplayUnavailable when there is none to reach.
std::unique_ptr<DisplayServices> open_display();

// The shortcuts portal, else kglobalaccel. Throws std::runtime_error with
// both reasons when the desktop offers neither.
std::unique_ptr<HotkeyService> make_hotkey_service();

// Hotkeys through the desktop's shortcuts portal, in one session named
// `token` (stable, so the desktop knows the program again).
std::unique_ptr<HotkeyService> make_portal_hotkey_service(const std::string& token = "quillmint");

// Hotkeys straight through kglobalaccel (Plasma), as actions of `component`,
// which the desktop's settings show as `title`.
std::unique_ptr<HotkeyService> make_kglobalaccel_hotkey_service(const std::string& component = "quillmint",
                                                                const std::string& title = "Quillmint");

// The clipboard's text through the compositor's data-control protocol
// (ext-data-control-v1, else the wlroots one), on a connection of its own.
std::unique_ptr<ClipboardReader> make_data_control_clipboard_reader(
    std::chrono::milliseconds timeout = kClipboardReadTimeout);

// The answers held on the clipboard through data-control, on a connection
// and a thread of the writer's own, for every program that pastes until
// another one takes the clipboard. Throws std::runtime_error, with a
// sentence, where the session lacks data-control.
std::unique_ptr<ClipboardWriter> make_data_control_clipboard_writer();

}  // namespace platform::wayland
