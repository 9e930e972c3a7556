#pragma once
// UTF-8 text helpers shared by the verb run and the activity log.

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// Removes, at both ends, the characters with the Unicode White_Space property
// and U+001C..U+001F. Bytes that are not valid UTF-8 are kept as they are.
std::string trim_white_space(std::string_view text);

// Replaces every "{{CLIP}}" in `tmpl` with `clip` in one left-to-right pass;
// inserted text is not searched again.
std::string fill_template(std::string_view tmpl, std::string_view clip);

// The first `code_points` characters of `text`, never splitting one.
std::string utf8_prefix(std::string_view text, std::size_t code_points);

}  // namespace engine
