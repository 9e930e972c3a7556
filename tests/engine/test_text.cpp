#include "engine/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using engine::fill_template;
using engine::trim_white_space;
using engine::utf8_prefix;

std::string utf8(char32_t cp) {
  std::string out;
  engine::append_utf8(out, cp);
  return out;
}

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// One table for the decoder, the encoder, validation and counting: every
// boundary of each sequence length, and each way bytes fail to be UTF-8.
TEST(Utf8, DecodesEncodesValidatesAndCounts) {
  constexpr char32_t X = engine::kNotUtf8;
  constexpr std::size_t kValid = std::string_view::npos;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<char32_t> units;  // the forward walk, X for each lone byte
    std::size_t first_invalid;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, kValid},
      {"ASCII with NUL", std::string("a\0z", 3), {'a', 0, 'z'}, kValid},
      {"two bytes, lowest", "\xC2\x80", {0x80}, kValid},
      {"two bytes, highest", "\xDF\xBF", {0x7FF}, kValid},
      {"three bytes, lowest", "\xE0\xA0\x80", {0x800}, kValid},
      {"below the surrogates", "\xED\x9F\xBF", {0xD7FF}, kValid},
      {"above the surrogates", "\xEE\x80\x80", {0xE000}, kValid},
      {"replacement character", "\xEF\xBF\xBD", {0xFFFD}, kValid},
      {"three bytes, highest", "\xEF\xBF\xBF", {0xFFFF}, kValid},
      {"four bytes, lowest", "\xF0\x90\x80\x80", {0x10000}, kValid},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", {0x10FFFF}, kValid},
      {"mixed", "a\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80", {'a', 0xE9, 0x6F22, 0x1F600}, kValid},
      {"overlong two bytes", "\xC0\xAF", {X, X}, 0},
      {"overlong two bytes, C1", "a\xC1\xBF", {'a', X, X}, 1},
      {"overlong three bytes", "\xE0\x80\xAF", {X, X, X}, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", {X, X, X, X}, 0},
      {"high surrogate", "\xED\xA0\x80", {X, X, X}, 0},
      {"low surrogate", "x\xED\xBF\xBF", {'x', X, X, X}, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {X, X, X, X}, 0},
      {"lead F5", "\xF5\x80\x80\x80", {X, X, X, X}, 0},
      {"byte FF", "ab\xFF", {'a', 'b', X}, 2},
      {"stray continuation",
       "\x80"
       "a",
       {X, 'a'},
       0},
      {"truncated two bytes", "\xC3", {X}, 0},
      {"truncated three bytes", "a\xE2\x82", {'a', X, X}, 1},
      {"truncated four bytes", "\xF0\x9F\x98", {X, X, X}, 0},
      {"lead without continuation", "\xC3(", {X, '('}, 0},
      {"invalid between valid", "\xC3\xA9\xFFz", {0xE9, X, 'z'}, 2},
      {"invalid after a long ASCII run",
       "abcdefghij\xC3\xA9klmnopqrst\xFF",
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0xE9,
        'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', X},
       22},
      {"cut short after a long ASCII run",
       "abcdefgh\xE2\x82",
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', X, X},
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char32_t> units;
    std::string reencoded;
    for (std::size_t at = 0; at < c.bytes.size();) {
      const engine::Utf8Unit unit = engine::next_utf8_unit(c.bytes, at);
      ASSERT_GE(unit.length, 1u);
      ASSERT_LE(at + unit.length, c.bytes.size());
      units.push_back(unit.code_point);
      if (unit.code_point != X) engine::append_utf8(reencoded, unit.code_point);
      at += unit.length;
    }
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(engine::first_invalid_utf8(c.bytes), c.first_invalid);
    EXPECT_EQ(engine::is_valid_utf8(c.bytes), c.first_invalid == kValid);
    EXPECT_EQ(engine::utf8_length(c.bytes), c.units.size());
    if (c.first_invalid == kValid) {
      EXPECT_EQ(reencoded, c.bytes);
    }
  }
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,
                                 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) white.push_back(cp);
  for (const char32_t cp : white) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(cp));
    const std::string w = utf8(cp);
    EXPECT_EQ(trim_white_space(w + "a" + w + "b" + w), "a" + w + "b");
    EXPECT_EQ(trim_white_space(w + w), "");
  }
}

TEST(TrimWhiteSpace, KeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string zwsp = utf8(0x200B);  // zero width space: not White_Space
  const std::string bom = utf8(0xFEFF);
  const std::string mvs = utf8(0x180E);  // lost White_Space in Unicode 6.3
  const std::vector<Case> cases = {
      {"", ""},
      {"x", "x"},
      {zwsp + " a " + zwsp, zwsp + " a " + zwsp},
      {bom + "a", bom + "a"},
      {" " + mvs + " ", mvs},
      {"\n\n  first line\n\n second\r\n\n", "first line\n\n second"},
      {std::string("\x1B"), std::string("\x1B")},  // escape is a control, not a space
      {std::string(1, '\0') + " ", std::string(1, '\0')},
      // Bytes that are not UTF-8 stay; a lone 0xC2 must not swallow the
      // following space as the second byte of U+00A0.
      {" \xFF ", "\xFF"},
      {"\xC2 ", "\xC2"},
      {"a \xE2\x80", "a \xE2\x80"},  // a cut-short U+2000..: kept, not read past the end
      {"\xC2\x85"
       "a\xC0\xA0",
       "a\xC0\xA0"},  // overlong space is not a space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

// The end is found without walking the whole text; it must still be where a
// walk from the start puts it, whatever mix of white space, other text and
// stray bytes ends the text.
TEST(TrimWhiteSpace, FindsTheEndsAWalkFromTheStartFinds) {
  const auto walked = [](std::string_view text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t at = 0; at < text.size();) {
      const engine::Utf8Unit unit = engine::next_utf8_unit(text, at);
      const std::string piece(text.substr(at, unit.length));
      if (trim_white_space(piece) == piece) {  // one unit: kept means not white
        if (begin == text.size()) begin = at;
        end = at + unit.length;
      }
      at += unit.length;
    }
    return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
  };
  const std::vector<std::string> pieces = {
      " ",    "\n",       "a",    "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xC2", "\xE3\x80", "\x80", "\xFF",     "\xE2",         "\x85",         "\xA0",     "\x1F"};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(trim_white_space(text), walked(text));
    std::string in_place = text;
    engine::trim_white_space_in_place(in_place);
    ASSERT_EQ(in_place, walked(text));
  }
}

TEST(FillTemplate, ReplacesInOneLeftToRightPass) {
  struct Case {
    std::string tmpl;
    std::string clip;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Fix: {{CLIP}}", "teh", "Fix: teh"},
      {"{{CLIP}} and {{CLIP}}", "x", "x and x"},
      {"{{CLIP}}{{CLIP}}", "ab", "abab"},
      {"no placeholder", "ignored", "no placeholder"},
      {"", "ignored", ""},
      {"{{CLIP}}", "a {{CLIP}} b", "a {{CLIP}} b"},
      {"{{CLIP}} {{CLIP}}", "{{CLIP}}", "{{CLIP}} {{CLIP}}"},
      {"{{CLIP}", "x", "{{CLIP}"},
      {"{{{CLIP}}}", "x", "{x}"},
      {"{{clip}}", "x", "{{clip}}"},
      {"{{CLIP}}", "", ""},
      {"{{CLI{{CLIP}}P}}", "x", "{{CLIxP}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl + " <- " + c.clip);
    EXPECT_EQ(fill_template(c.tmpl, c.clip), c.expected);
  }
}

TEST(Utf8Prefix, CountsCodePointsNotBytes) {
  const std::string e_acute = utf8(0xE9);
  const std::string han = utf8(0x6F22);
  const std::string emoji = utf8(0x1F600);
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 5, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {e_acute + han + emoji + "z", 3, e_acute + han + emoji},
      {repeat(han, 50), 50, repeat(han, 50)},
      {repeat(han, 51), 50, repeat(han, 50)},
      {repeat(emoji, 51), 50, repeat(emoji, 50)},
      {"line\nbreak", 6, "line\nb"},
      // Each invalid byte counts as one, and a sequence cut short by the
      // end of the text is never read beyond it.
      {"\xFF\xFE"
       "ab",
       3,
       "\xFF\xFE"
       "a"},
      {"a\xE6\xBC", 2, "a\xE6"},
      {"a\xE6\xBC", 5, "a\xE6\xBC"},
      {"\xED\xA0\x80"
       "x",
       1, "\xED"},  // an encoded surrogate is three invalid bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::string prefix = utf8_prefix(c.text, c.count);
    EXPECT_EQ(prefix, c.expected);
  }
}

}  // namespace
