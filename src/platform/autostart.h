#pragma once
// The user's start-at-login entries: the Run key on Windows, the XDG
// autostart folder elsewhere. Opened, changed, closed; each OS file keeps the
// conventions of its own entries (quoting, where the entry lives).

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// A description a user can act on, e.g. which folder is missing or refused.
class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open place of entries; closed when destroyed, on every path.
class AutostartKey {
 public:
  virtual ~AutostartKey() = default;
  // Creates or replaces the entry `name` so that the login starts
  // `executable` by its full path, with no arguments. Throws AutostartError.
  virtual void set_entry(const std::string& name, const std::filesystem::path& executable) = 0;
  // Removes the entry `name`. Throws AutostartError, also when there is none.
  virtual void delete_entry(const std::string& name) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // The settings page's check box: "Start Quillmint on Windows Login" on
  // Windows, and the same sentence naming this platform's login elsewhere.
  virtual std::string login_checkbox_text() const = 0;
  // Opens the user's entries. The place itself is never created: a missing
  // one is an AutostartError.
  virtual std::unique_ptr<AutostartKey> open() = 0;
  // Deletes what a save of the entry `name` left behind when its process was
  // killed part-way (a place whose writes leave nothing behind has nothing to
  // do). Never throws, never creates the place.
  virtual void remove_stale_temporaries(const std::string& /*name*/) noexcept {}
};

// The start-at-login service for this OS.
std::unique_ptr<Autostart> make_autostart();

}  // namespace platform
