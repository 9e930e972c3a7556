#include "platform/login_wording.h"

namespace platform {

// A Linux desktop has no one name for its login: the plain word is the right one.
std::string login_checkbox_text() { return "Start Quillmint on Login"; }

}  // namespace platform
