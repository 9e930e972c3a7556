#pragma once
// Text helpers: the one UTF-8 decoder and encoder of the engine, and what the
// verb run, the activity log, the verbs file and the console lines build on.

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// ---- UTF-8 ------------------------------------------------------------------

// What next_utf8_unit gives for a byte that does not start a well-formed
// sequence.
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// One step of a forward walk through UTF-8 text.
struct Utf8Unit {
  char32_t code_point;  // kNotUtf8 when the unit is a lone byte that is not UTF-8
  std::size_t length;   // bytes taken, at least 1
};

// The unit that begins at byte `at` (< text.size()). A byte that does not
// start a well-formed sequence (a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF, a sequence cut short by the end of
// the text) is a unit of its own, so any bytes walk forward one unit at a
// time and never past the end.
Utf8Unit next_utf8_unit(std::string_view text, std::size_t at);

// Appends the UTF-8 form of `cp` (a code point up to U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The offset of the first byte that is not part of well-formed UTF-8, or
// std::string_view::npos when all of `text` is.
std::size_t first_invalid_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) {
  return first_invalid_utf8(text) == std::string_view::npos;
}

// How many characters `text` holds: code points, each byte that is not UTF-8
// counting as one.
std::size_t utf8_length(std::string_view text);

// The first `code_points` characters of `text`, never splitting one.
std::string utf8_prefix(std::string_view text, std::size_t code_points);

// ---- Text as the verb run uses it ------------------------------------------------

// Removes, at both ends, the characters with the Unicode White_Space property
// and U+001C..U+001F. Bytes that are not valid UTF-8 are kept as they are.
std::string trim_white_space(std::string_view text);
// The same, in place: a large text is not copied to drop a line end.
void trim_white_space_in_place(std::string& text);

// Replaces every "{{CLIP}}" in `tmpl` with `clip` in one left-to-right pass;
// inserted text is not searched again.
std::string fill_template(std::string_view tmpl, std::string_view clip);

}  // namespace engine
