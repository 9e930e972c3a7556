#include "engine/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace engine {

Utf8Unit next_utf8_unit(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {kNotUtf8, 1};
  }
  if (text.size() - at < length) return {kNotUtf8, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(at + i);
    if ((b & 0xC0) != 0x80) return {kNotUtf8, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kNotUtf8, 1};
  return {cp, length};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Eight ASCII bytes at a time.
    for (std::uint64_t word; text.size() - at >= 8; at += 8) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if (word & 0x8080808080808080) break;
    }
    if (at == text.size()) break;
    const Utf8Unit unit = next_utf8_unit(text, at);
    if (unit.code_point == kNotUtf8) return at;
    at += unit.length;
  }
  return std::string_view::npos;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) at += next_utf8_unit(text, at).length;
  return n;
}

std::string utf8_prefix(std::string_view text, std::size_t code_points) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < code_points && at < text.size(); ++taken) {
    at += next_utf8_unit(text, at).length;
  }
  return std::string(text.substr(0, at));
}

namespace {

bool is_white_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;  // the information separators, then space
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

}  // namespace

namespace {

// Where trimming leaves `text`: [begin, end).
std::pair<std::size_t, std::size_t> without_white_space(std::string_view text) {
  // Unit boundaries are those of a forward walk: walking backwards through
  // bytes that may not be valid UTF-8 would find different ones. An ASCII
  // byte is always a unit of its own in that walk (it is never a continuation
  // byte), so the walk can be resumed just after one; the end is found by
  // walking forward from the last ASCII byte only, not through the whole text.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Unit unit = next_utf8_unit(text, begin);
    if (!is_white_space(unit.code_point)) break;
    begin += unit.length;
  }
  if (begin == text.size()) return {0, 0};

  // The unit at `begin` is not white space, so an end is found past it.
  std::size_t limit = text.size();
  for (;;) {
    std::size_t from = limit;
    while (from > begin && static_cast<unsigned char>(text[from - 1]) >= 0x80) --from;
    std::size_t end = 0;
    for (std::size_t at = from; at < limit;) {
      const Utf8Unit unit = next_utf8_unit(text, at);
      at += unit.length;
      if (!is_white_space(unit.code_point)) end = at;
    }
    if (end > 0) return {begin, end};
    // Here from > begin, and text[from - 1] is ASCII.
    if (!is_white_space(static_cast<unsigned char>(text[from - 1]))) return {begin, from};
    limit = from - 1;
  }
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  const auto [begin, end] = without_white_space(text);
  return std::string(text.substr(begin, end - begin));
}

void trim_white_space_in_place(std::string& text) {
  const auto [begin, end] = without_white_space(text);
  text.erase(end);
  text.erase(0, begin);
}

std::string fill_template(std::string_view tmpl, std::string_view clip) {
  static constexpr std::string_view kPlaceholder = "{{CLIP}}";
  std::string filled;
  filled.reserve(tmpl.size());
  std::size_t from = 0;
  for (std::size_t hit; (hit = tmpl.find(kPlaceholder, from)) != std::string_view::npos;
       from = hit + kPlaceholder.size()) {
    filled.append(tmpl.substr(from, hit - from));
    filled.append(clip);
  }
  filled.append(tmpl.substr(from));
  return filled;
}

}  // namespace engine
