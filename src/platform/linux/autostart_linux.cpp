// Start at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<name>.desktop, ~/.config when that is unset,
// empty or relative (the base-directory rules ignore a relative one: no
// desktop would look for the entry under our working directory). The config
// folder is the "place": when it is missing, nothing is
// created. The autostart folder inside it is made on a first entry, as every
// desktop does for a user's first autostart entry.
#include "platform/autostart.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/file_system.h"
#include "platform/paths.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

fs::path config_folder() {
  if (auto value = environment_path("XDG_CONFIG_HOME"); value && value->is_absolute()) return *value;
  return home_folder() / ".config";
}

// Why `config` can't take entries, when it is not a folder.
std::string not_a_folder(const fs::path& config) {
  std::error_code ec;
  const fs::file_status status = fs::status(config, ec);
  const std::string where = "the config folder " + config.string();
  if (status.type() == fs::file_type::not_found) return where + " does not exist";
  if (ec) return where + " can't be reached (" + ec.message() + ")";
  if (status.type() == fs::file_type::regular) return where + " is a file, not a folder";
  return where + " is not a folder";
}

// One argument of Exec=, quoted as the Desktop Entry rules ask: inside double
// quotes, `"`, `` ` ``, `$` and `\` take a backslash; then the value itself
// escapes its backslashes once more, and `%` is doubled (field codes).
std::string exec_value(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

class DesktopEntries : public AutostartKey {
 public:
  explicit DesktopEntries(fs::path config) : config_(std::move(config)) {}

  void set_entry(const std::string& name, const fs::path& executable) override {
    const fs::path folder = config_ / "autostart";
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) throw AutostartError("cannot create " + folder.string() + ": " + ec.message());
    const std::string icon = (executable.parent_path() / "assets" / "icon.png").string();
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=" +
        name +
        "\n"
        "Exec=" +
        exec_value(executable.string()) +
        "\n"
        "Icon=" +
        icon +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    try {
      replace_file(folder / (name + ".desktop"), entry);
    } catch (const std::exception& e) {
      throw AutostartError(e.what());
    }
  }

  void delete_entry(const std::string& name) override {
    const fs::path file = config_ / "autostart" / (name + ".desktop");
    std::error_code ec;
    if (!fs::remove(file, ec)) throw AutostartError("cannot remove " + file.string());
  }

 private:
  fs::path config_;
};

class XdgAutostart : public Autostart {
 public:
  // A Linux desktop has no one name for its login: the plain word is the right one.
  std::string login_checkbox_text() const override { return "Start Quillmint on Login"; }

  std::unique_ptr<AutostartKey> open() override {
    fs::path config = config_folder();
    std::error_code ec;
    if (!fs::is_directory(config, ec))
      throw AutostartError(not_a_folder(config) + ", so no login entry can go there");
    return std::make_unique<DesktopEntries>(std::move(config));
  }

  // Only our own entry's: the folder is every program's.
  void remove_stale_temporaries(const std::string& name) noexcept override {
    try {
      platform::remove_stale_temporaries(config_folder() / "autostart", name + ".desktop");
    } catch (...) {
    }
  }
};

}  // namespace

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<XdgAutostart>(); }

}  // namespace platform
