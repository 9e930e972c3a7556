#include "windows/start_at_login.h"

#include <exception>
#include <memory>
#include <string>

#include "platform/console_text.h"

namespace windows {

namespace {

constexpr const char* kEntryName = "Quillmint";

void report(std::ostream* console, const std::string& what) {
  if (!console) return;
  try {
    *console << "Auto-start error: " << platform::console_text(what) << std::endl;
  } catch (...) {
  }
}

}  // namespace

void update_autostart(bool on, platform::Autostart& autostart, const std::filesystem::path& executable,
                      std::ostream* console) noexcept {
  std::unique_ptr<platform::AutostartKey> key;
  try {
    key = autostart.open();
  } catch (const std::exception& e) {
    report(console, e.what());
    return;
  } catch (...) {
    report(console, "the start-at-login entries could not be opened.");
    return;
  }
  if (!key) return;
  if (on) {
    try {
      key->set_entry(kEntryName, executable);
    } catch (const std::exception& e) {
      report(console, e.what());
    } catch (...) {
      report(console, "the start-at-login entry could not be written.");
    }
  } else {
    try {
      key->delete_entry(kEntryName);
    } catch (...) {
      // Also when there was no entry: off is off either way.
    }
  }
  // The key closes here, after a failure as after success.
}

}  // namespace windows
