#pragma once
// How the platform names the user's login, for texts such as the settings
// page's start-at-login check box.

#include <string>

namespace platform {

// The check box's text: "Start Quillmint on Windows Login" on Windows, and
// the same sentence naming this platform's login elsewhere.
std::string login_checkbox_text();

}  // namespace platform
