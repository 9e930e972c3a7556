// A printer of our own rather than libyaml's emitter: the emitter picks scalar
// styles by its own rules, and the file is meant to stay pleasant to edit by
// hand (prompts as literal blocks) while reading back exactly.

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/text.h"
#include "engine/yaml_tree.h"

namespace engine::yaml {

namespace {

// Bytes that are not UTF-8 come out as U+FFFD, so a text that isn't UTF-8
// still gives a readable file.
char32_t next_code_point(std::string_view s, size_t& i) {
  const Utf8Unit unit = next_utf8_unit(s, i);
  i += unit.length;
  return unit.code_point == kNotUtf8 ? 0xFFFD : unit.code_point;
}

// Characters a YAML reader refuses raw, or takes for a line break (CR, NEL,
// LS, PS), so they can only travel as escapes in a double-quoted scalar.
bool needs_escape(char32_t cp) {
  if (cp == '\n' || cp == '\t') return false;
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

bool any_escape(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (needs_escape(next_code_point(s, i))) return true;
  return false;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (needs_escape(cp)) {
      char buf[12];
      std::snprintf(buf, sizeof buf, cp < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

bool ascii_lower_equals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Wider than our own reader's rules on purpose: a text that another YAML
// reader (1.1 or 1.2, any case variant) might take for a number, a boolean,
// null, a timestamp or a merge key is quoted too.
bool looks_typed(std::string_view s) {
  if (resolve_plain(s) != Value::Kind::Text) return true;
  for (std::string_view w : {"null", "true", "false", "yes", "no", "on", "off", "y", "n", "~", ".inf",
                             "-.inf", "+.inf", ".nan", "<<", "="})
    if (ascii_lower_equals(s, w)) return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(s[0])) return true;
  if ((s[0] == '-' || s[0] == '+' || s[0] == '.') && s.size() > 1 && (digit(s[1]) || s[1] == '.'))
    return true;
  return false;
}

bool plain_safe(std::string_view s) {
  if (s.empty() || looks_typed(s) || !is_valid_utf8(s) || any_escape(s)) return false;
  if (s.find_first_of("\n\t") != std::string_view::npos) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.substr(0, 3) == "...") return false;
  return true;
}

// A literal block keeps a multi-line prompt readable. It can't carry escapes,
// nor a text with no line of content (the block's chomping can't tell "\n"
// from "").
bool block_safe(std::string_view s) {
  return s.find('\n') != std::string_view::npos && s.find_first_not_of('\n') != std::string_view::npos &&
         is_valid_utf8(s) && !any_escape(s);
}

std::string_view kind_tag(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::Timestamp: return "timestamp";
    default: return "str";
  }
}

class Printer {
 public:
  explicit Printer(std::string_view line_end) : nl_(line_end) {}

  std::string take() { return std::move(out_); }

  // The members of a mapping at column `col`; the first one continues the
  // current line when `inline_first` (after "- ").
  void members(const Value& m, size_t col, bool inline_first) {
    for (size_t i = 0; i < m.members.size(); ++i) {
      if (i > 0 || !inline_first) indent(col);
      const Member& member = m.members[i];
      std::string key = key_text(member);
      // Implicit keys are limited to 1024 characters; longer ones need "?".
      if (key.size() > 1000) {
        out_ += "? " + key;
        newline();
        indent(col);
        out_ += ":";
      } else {
        out_ += key + ":";
      }
      after_header(member.value, col, false);
    }
  }

  void items(const Value& s, size_t col, bool inline_first) {
    for (size_t i = 0; i < s.items.size(); ++i) {
      if (i > 0 || !inline_first) indent(col);
      out_ += "-";
      after_header(s.items[i], col, true);
    }
  }

 private:
  // A key as its value would be written, on one line: typed keys plain as
  // they stood (or with their tag when their text alone would read as
  // another kind), texts plain when safe and quoted otherwise.
  static std::string key_text(const Member& member) {
    const std::string& s = member.key;
    std::string tag;
    if (!member.key_tag.empty()) {
      tag = "!!" + member.key_tag + " ";
    } else if (member.key_kind != Value::Kind::Text) {
      // The empty null has no plain spelling as a key.
      if (!s.empty() && resolve_plain(s) == member.key_kind) return s;
      tag = "!!" + std::string(kind_tag(member.key_kind)) + " ";
    }
    return tag + (plain_safe(s) ? s : double_quoted(s));
  }

  void newline() { out_ += nl_; }
  void indent(size_t n) { out_.append(n, ' '); }

  // The value after "key:" or "-" at column `col`.
  void after_header(const Value& v, size_t col, bool in_sequence) {
    if (!v.tag.empty()) out_ += " !!" + v.tag;
    if (v.kind == Value::Kind::Mapping || v.kind == Value::Kind::Sequence) {
      bool mapping = v.kind == Value::Kind::Mapping;
      if (mapping ? v.members.empty() : v.items.empty()) {
        out_ += mapping ? " {}" : " []";
        newline();
      } else if (in_sequence && v.tag.empty()) {
        // Compact: "- key: value", "- - item". A tagged collection starts
        // on the line after its tag instead.
        out_ += " ";
        mapping ? members(v, col + 2, true) : items(v, col + 2, true);
      } else {
        newline();
        mapping ? members(v, col + 2, false) : items(v, col + 2, false);
      }
      return;
    }
    if (v.kind != Value::Kind::Text && resolve_plain(v.scalar) == v.kind) {
      // Written back as it stood; the empty null is "key:" alone.
      if (!v.scalar.empty()) out_ += " " + v.scalar;
      newline();
      return;
    }
    // A scalar whose text alone would read as another kind ("!!float 1").
    if (v.kind != Value::Kind::Text) out_ += " !!" + std::string(kind_tag(v.kind));
    text(v.scalar, col);
  }

  void text(const std::string& s, size_t col) {
    if (plain_safe(s)) {
      out_ += " " + s;
      newline();
    } else if (block_safe(s)) {
      literal_block(s, col + 2);
    } else {
      out_ += ' ';
      out_ += double_quoted(s);
      newline();
    }
  }

  void literal_block(std::string_view s, size_t content_col) {
    out_ += " |";
    // The reader guesses the indentation from the first line, which fails
    // when that line is empty or starts with white space.
    if (s.front() == '\n' || s.front() == ' ' || s.front() == '\t') out_ += "2";
    bool trailing_nl = s.back() == '\n';
    bool several = s.size() >= 2 && s.substr(s.size() - 2) == "\n\n";
    out_ += !trailing_nl ? "-" : several ? "+" : "";
    newline();
    std::string_view body = trailing_nl ? s.substr(0, s.size() - 1) : s;
    size_t start = 0;
    for (;;) {
      size_t end = body.find('\n', start);
      std::string_view line =
          body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty()) {
        indent(content_col);
        out_ += line;
      }
      newline();
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  std::string_view nl_;
  std::string out_;
};

}  // namespace

std::string write_document(const Value& root, std::string_view line_end) {
  Printer p(line_end);
  if (root.kind == Value::Kind::Mapping && !root.members.empty()) {
    p.members(root, 0, false);
  } else if (root.kind == Value::Kind::Sequence && !root.items.empty()) {
    p.items(root, 0, false);
  } else {
    return std::string(root.kind == Value::Kind::Sequence ? "[]" : "{}") + std::string(line_end);
  }
  return p.take();
}

}  // namespace engine::yaml
