/*
 * Walks the bytes once, copying ordinary ones and replacing control characters and line
 * separators, which it recognises by their UTF-8 bytes.
 */
#include "platform/console_text.h"

#include <cstdio>

namespace platform {

std::string console_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Gives 0 past the end, which no test below accepts, so a sequence cut short is copied byte by
    // byte.
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    switch (byte) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      hex("\\x%02X", byte);
    } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // U+0080..U+009F; 0xC2 only ever leads a sequence, so this is one.
      hex("\\u%04X", next(1));
      ++i;
    } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028. The loop's own step passes the lead byte,
      // this the other two.
      hex("\\u%04X", 0x2000u + next(2) - 0x80u);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace platform
