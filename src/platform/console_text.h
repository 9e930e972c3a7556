#pragma once
// Text as a console line shows it: one line, nothing a terminal acts on.

#include <string>
#include <string_view>

namespace platform {

// `text` with its control characters (C0, DEL, C1) and the Unicode line and
// paragraph separators written as visible escapes: "\n", "\r", "\t",
// "\x1B", "\x7F", "\u0085", "\u2028". Everything else stays as it is, so a name
// made of ordinary characters reads as typed and a line break in it can't
// split the line or start a new one.
std::string console_text(std::string_view text);

}  // namespace platform
