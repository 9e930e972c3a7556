// Bytes handed over as text: well-formed UTF-8 is kept as it came (the
// readers' fast path), anything else has each bad byte replaced.
#include "platform/text_decoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextDecoding, KeepsWellFormedUtf8AndReplacesEveryBadByte) {
  struct Case {
    const char* label;
    std::string bytes, utf8;
  };
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string r = "\xEF\xBF\xBD";
  // Replacement goes byte by byte, not sequence by sequence: the overlong \xC0\xAF gives two r and
  // \xE0\x80\x80 three, and a sequence cut off after two of its three bytes gives two.
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII past one 8-byte step", "0123456789abcdefg", "0123456789abcdefg"},
      {"2, 3 and 4 bytes", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a bad byte after 8 ASCII bytes", "01234567\xFF", "01234567" + r},
      {"a bad byte inside the 8-byte step",
       "0123\xFF"
       "567",
       "0123" + r + "567"},
      {"overlong", "\xC0\xAF \xE0\x80\x80", r + r + " " + r + r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cut off at the end", "ab\xE2\x82", "ab" + r + r},
      {"a continuation byte alone", "a\x80z", "a" + r + "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts non-empty, so a call that overwrote its target instead of appending would fail.
    std::string out = "kept:";
    platform::append_valid_utf8(out, c.bytes);
    EXPECT_EQ(out, "kept:" + c.utf8);
    // Input counts as valid exactly when the expected output equals it.
    EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.bytes == c.utf8);
  }
}

}  // namespace
