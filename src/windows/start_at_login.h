#pragma once
// Brings the start-at-login entry in line with the `auto_start` setting.

#include <filesystem>
#include <ostream>

#include "platform/autostart.h"

namespace windows {

// On: the entry "Quillmint" starts `executable`. Off: the entry is removed,
// and a failed removal is silent. A failure to open the place or to set the
// entry is one line "Auto-start error: <description>" on `console` (when the
// process has one: null means it hasn't); it never reaches the caller.
void update_autostart(bool on, platform::Autostart& autostart, const std::filesystem::path& executable,
                      std::ostream* console) noexcept;

}  // namespace windows
