#pragma once
// The services that depend on the display system the session runs: the
// global hotkeys, the clipboard, pictures of a window and keeping it on top.
// One object per display system (X11 and Wayland on Linux, the desktop on
// Windows), each in its own folder; main.cpp opens the first one the session
// has, once, at start, so one program serves every session of its OS.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clipboard_reader.h"
#include "platform/clipboard_writer.h"
#include "platform/hotkey_service.h"
#include "platform/toolkit_listening.h"
#include "platform/window_capture.h"
#include "platform/window_stacking.h"

namespace platform {

// This session has no such display, or it can't be reached. what() is a
// sentence that says what to try instead.
class DisplayUnavailable : public std::runtime_error {
 public:
  DisplayUnavailable(const std::string& what, bool named) : std::runtime_error(what), named(named) {}
  // Whether the session names this display at all (its variable is set): a
  // display that is named but can't be reached is worth telling about even
  // when another one serves.
  const bool named;
};

// Something the session lacks, found when the display was opened.
struct Limitation {
  std::string summary;  // a few words for the activity log ("Clipboard unavailable: verbs can't run")
  std::string detail;   // the console's sentence: what is missing and what it means
};

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // The toolkit's platform plugins that draw windows on this display, the
  // first that loads ("xcb", "wayland;xcb"); empty where the toolkit has
  // only one.
  virtual std::string toolkit_platform() const = 0;

  // What will not work in this session, each to be said at start.
  virtual std::vector<Limitation> limitations() const { return {}; }

  // The global hotkey service. Throws std::runtime_error, with a sentence,
  // when it can't start.
  virtual std::unique_ptr<HotkeyService> make_hotkey_service() = 0;

  // The clipboard's reader; `timeout` bounds one read, waiting for a busy
  // clipboard or a slow owner included. Where the session gives no access,
  // every read fails with the reason.
  virtual std::unique_ptr<ClipboardReader> make_clipboard_reader(
      std::chrono::milliseconds timeout = kClipboardReadTimeout) = 0;

  // The writer that holds the answers on the clipboard, serving other
  // programs' pastes without the toolkit. Where the session gives no access,
  // every write fails with the reason.
  virtual std::unique_ptr<ClipboardWriter> make_clipboard_writer() = 0;

  // Pictures of a top-level window with its frame; nothing where the display
  // hands no program a picture of its own window as the screen shows it (the
  // caller then draws the window's contents itself).
  virtual std::unique_ptr<WindowCapture> make_window_capture() = 0;

  virtual std::unique_ptr<WindowStacking> make_window_stacking() = 0;

  // Keeps the toolkit's connection from hearing of the whole session's
  // keys and clipboard while none of our windows has the keyboard.
  // `toolkit_connection` is the toolkit's native connection to this display
  // (its xcb_connection_t on X11), null when the toolkit draws elsewhere.
  // Null where there is nothing to quieten.
  virtual std::unique_ptr<ToolkitListening> make_toolkit_listening(void* /*toolkit_connection*/) {
    return nullptr;
  }
};

// One display system this OS may run.
struct DisplaySystem {
  const char* name;
  // The system's services. Throws DisplayUnavailable when the session has no
  // such display.
  std::unique_ptr<DisplayServices> (*open)();
};

// The display systems of this OS, the one to prefer first.
std::vector<DisplaySystem> display_systems();

}  // namespace platform
