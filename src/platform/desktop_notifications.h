#pragma once
// The desktop's own notifications: a short message that shows wherever the
// user is looking, whatever window has the focus, and never asks for an
// answer. Quillmint keeps one such message at a time: a newer one takes the
// place of the one shown before, so a string of failures doesn't stack up.
//
// Called on the thread that runs the process's main loop (the UI thread);
// the service's answers are handled there too, later.

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // Shows `summary` (one line) and `body` (plain text, any length the
  // service accepts) in place of the last message shown. Returns at once and
  // never waits for the service: where none runs, nothing shows.
  virtual void show(const std::string& summary, const std::string& body) = 0;
};

// `app_name` and `icon` (a picture file; may not exist) say whose message it
// is. Null where the system has no service of its own for this: the tray
// icon's balloon then serves.
std::unique_ptr<DesktopNotifications> make_desktop_notifications(const std::string& app_name,
                                                                 const std::filesystem::path& icon);

}  // namespace platform
