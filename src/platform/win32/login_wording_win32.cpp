/*
 * Supplies the fixed checkbox label for starting at Windows login.
 */
#include "platform/login_wording.h"

namespace platform {

std::string login_checkbox_text() { return "Start Quillmint on Windows Login"; }

}  // namespace platform
