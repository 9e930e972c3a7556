#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/text.h"
#include "engine/verbs_file.h"
#include "engine/yaml_tree.h"

namespace engine::yaml {

namespace {

// ---- plain scalar resolution -------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Consumes a run of characters accepted by `ok` (underscores allowed among
// them when `underscores`), returns how many digits proper were seen.
template <class Pred>
size_t take(std::string_view s, size_t& i, Pred ok, bool underscores = true) {
  size_t digits = 0;
  while (i < s.size() && (ok(s[i]) || (underscores && s[i] == '_'))) {
    if (s[i] != '_') ++digits;
    ++i;
  }
  return digits;
}

// (:[0-5]?[0-9])+ from position i; true when at least one group was taken.
bool take_sexagesimal(std::string_view s, size_t& i) {
  bool any = false;
  while (i < s.size() && s[i] == ':') {
    size_t j = i + 1;
    if (j < s.size() && s[j] >= '0' && s[j] <= '5' && j + 1 < s.size() && is_digit(s[j + 1]))
      j += 2;
    else if (j < s.size() && is_digit(s[j]))
      j += 1;
    else
      return false;  // a dangling ':' makes the whole scalar non-numeric
    i = j;
    any = true;
  }
  return any;
}

size_t skip_sign(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

bool is_int(std::string_view s) {
  size_t i = skip_sign(s);
  std::string_view r = s.substr(i);
  if (r.empty()) return false;
  auto prefixed = [&](char p, auto ok) {
    if (r.size() < 3 || r[0] != '0' || r[1] != p) return false;
    size_t k = 2;
    take(r, k, ok);
    return k == r.size();
  };
  if (prefixed('b', [](char c) { return c == '0' || c == '1'; })) return true;
  if (prefixed('x', is_hex)) return true;
  if (prefixed('o', [](char c) { return c >= '0' && c <= '7'; })) return true;
  if (!is_digit(r[0])) return false;
  size_t k = 0;
  take(r, k, is_digit);
  if (k == r.size()) return true;  // decimal, 0-led octal, and 1.2's "09"
  // Sexagesimal: [1-9][0-9_]*(:[0-5]?[0-9])+
  if (r[0] == '0') return false;
  return take_sexagesimal(r, k) && k == r.size();
}

bool is_float(std::string_view s) {
  size_t i = skip_sign(s);
  std::string_view r = s.substr(i);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (i == 0 && (r == ".nan" || r == ".NaN" || r == ".NAN")) return true;
  if (r.empty()) return false;
  size_t k = 0;
  size_t int_digits = 0;
  if (is_digit(r[0])) {
    int_digits = take(r, k, is_digit);
    size_t save = k;
    if (take_sexagesimal(r, k)) {
      // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
      if (k >= r.size() || r[k] != '.') return false;
      ++k;
      take(r, k, is_digit);
      return k == r.size();
    }
    k = save;
  }
  bool dot = false;
  size_t frac_digits = 0;
  if (k < r.size() && r[k] == '.') {
    dot = true;
    ++k;
    frac_digits = take(r, k, is_digit);
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !is_digit(r[1])) return false;  // "._5": a leading dot needs a digit after it
  bool exponent = false;
  if (k < r.size() && (r[k] == 'e' || r[k] == 'E')) {
    ++k;
    if (k < r.size() && (r[k] == '-' || r[k] == '+')) ++k;
    if (take(r, k, is_digit, false) == 0) return false;
    exponent = true;
  }
  return k == r.size() && (dot || exponent);
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// ---- strict UTF-8 -----------------------------------------------------------

// Overlong forms, surrogates and code points past U+10FFFF are refused;
// libyaml is more lenient than we want a hand-edited file to be read.
void validate_utf8(std::string_view text) {
  const std::size_t bad = first_invalid_utf8(text);
  if (bad == std::string_view::npos) return;
  const std::string_view before = text.substr(0, bad);
  const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  throw VerbsFileError("line " + std::to_string(line) + ", column " +
                       std::to_string(utf8_length(before.substr(line_start)) + 1) +
                       ": not valid UTF-8 (byte " + std::to_string(bad) + ")");
}

// ---- tree building ----------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw VerbsFileError("Out of memory");
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { yaml_parser_delete(&parser_); }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

class Event {
 public:
  Event() { std::memset(&event_, 0, sizeof event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event_); }
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_;
};

struct Size {
  size_t nodes = 0;
  size_t bytes = 0;
  size_t height = 0;  // 0 for a scalar, 1 + the tallest child for a collection
};

struct Anchored {
  Value value;
  Size size;
};

struct Frame {
  Value value;
  std::string anchor;
  Size size;
  bool have_key = false;
  bool key_is_merge = false;  // the pending key is the merge key "<<"
  std::string key;
  Value::Kind key_kind = Value::Kind::Text;
  std::string key_tag;
  std::set<std::string, std::less<>> keys;  // a mapping's keys so far, for the duplicate check
  // The value of a merge key and where it stood among the members.
  std::optional<Value> merge;
  size_t merge_at = 0;
};

constexpr std::string_view kStdTag = "tag:yaml.org,2002:";

std::string_view c_str(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The standard tag's short name ("str", "map"), "" for no tag or the
// non-specific "!", and throws for anything else: an application type must
// never make it into plain data.
std::string_view standard_tag(const yaml_char_t* raw) {
  std::string_view tag = c_str(raw);
  if (tag.empty() || tag == "!") return {};
  if (tag.substr(0, kStdTag.size()) == kStdTag) {
    std::string_view name = tag.substr(kStdTag.size());
    if (one_of(name, {"str", "int", "float", "bool", "null", "map", "seq", "timestamp", "binary", "set",
                      "omap", "pairs", "merge"}))
      return name;
  }
  throw VerbsFileError("Unsupported tag " + std::string(tag));
}

// ---- the standard types kept as their text ----------------------------------

// Takes between `min` and `max` digits at i; their value in `n`.
bool take_digits(std::string_view s, size_t& i, size_t min, size_t max, int& n) {
  size_t k = 0;
  n = 0;
  while (k < max && i < s.size() && is_digit(s[i])) n = n * 10 + (s[i++] - '0'), ++k;
  return k >= min;
}

bool take_char(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// YAML 1.1's timestamp: 2001-12-14, 2001-12-14t21:59:43.10-05:00,
// 2001-12-14 21:59:43.10 -5, 2001-12-15 2:59:43.10 Z. A date that no
// calendar has (2001-02-30, hour 24) is not a timestamp either.
bool is_timestamp(std::string_view s) {
  size_t i = 0;
  int year = 0, month = 0, day = 0;
  if (!take_digits(s, i, 4, 4, year) || !take_char(s, i, '-') || !take_digits(s, i, 1, 2, month) ||
      !take_char(s, i, '-') || !take_digits(s, i, 1, 2, day))
    return false;
  if (month < 1 || month > 12) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (i == s.size()) return i == 10;  // a date alone has two-digit month and day
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else {
    const size_t before = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == before) return false;
  }
  int hour = 0, minute = 0, second = 0;
  if (!take_digits(s, i, 1, 2, hour) || !take_char(s, i, ':') || !take_digits(s, i, 2, 2, minute) ||
      !take_char(s, i, ':') || !take_digits(s, i, 2, 2, second))
    return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (take_char(s, i, '.'))
    while (i < s.size() && is_digit(s[i])) ++i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (!take_digits(s, i, 1, 2, hour) || hour > 23) return false;
  if (take_char(s, i, ':') && (!take_digits(s, i, 2, 2, minute) || minute > 59)) return false;
  return i == s.size();
}

// Base64 as "!!binary" carries it: line breaks and blanks anywhere, padding
// only at the end.
bool is_base64(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '/';
    if (!alphabet && c != '=') return false;
    digits += c;
  }
  if (digits.size() % 4 != 0) return false;
  const size_t pad = digits.find('=');
  if (pad == std::string::npos) return true;
  return pad >= digits.size() - 2 && digits.find_first_not_of('=', pad) == std::string::npos;
}

class TreeBuilder {
 public:
  Value run(std::string_view text) {
    Parser parser(text);
    size_t documents = 0;
    for (;;) {
      Event event;
      if (!yaml_parser_parse(parser.get(), event.get())) fail_parse(*parser.get());
      const yaml_event_t& e = *event;
      if (e.type == YAML_STREAM_END_EVENT) {
        if (!have_root_) throw VerbsFileError("The file holds no YAML document");
        return std::move(root_);
      }
      try {
        take(e, documents);
      } catch (const VerbsFileError& error) {
        // Where it is, as an editor counts: from line 1, column 1.
        throw VerbsFileError(at(e.start_mark) + error.what());
      }
    }
  }

 private:
  static std::string at(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
  }

  void take(const yaml_event_t& e, size_t& documents) {
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) throw VerbsFileError("The file holds more than one YAML document");
        break;
      case YAML_SCALAR_EVENT: scalar(e); break;
      case YAML_SEQUENCE_START_EVENT:
        start(e.data.sequence_start.tag, e.data.sequence_start.anchor, Value::Kind::Sequence);
        break;
      case YAML_MAPPING_START_EVENT:
        start(e.data.mapping_start.tag, e.data.mapping_start.anchor, Value::Kind::Mapping);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: end(); break;
      case YAML_ALIAS_EVENT: alias(c_str(e.data.alias.anchor)); break;
    }
  }

  [[noreturn]] static void fail_parse(const yaml_parser_t& p) {
    std::string what = at(p.problem_mark) + (p.problem ? p.problem : "not YAML");
    if (p.context) what += std::string(" (") + p.context + ")";
    throw VerbsFileError(what);
  }

  void count(const Size& s) {
    total_.nodes += s.nodes;
    total_.bytes += s.bytes;
    if (total_.nodes > kMaxNodes) throw VerbsFileError("The document has too many nodes");
    if (total_.bytes > kMaxScalarBytes) throw VerbsFileError("The document's texts are too long");
  }

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    Value v;
    v.scalar.assign(reinterpret_cast<const char*>(s.value), s.length);
    std::string_view tag = standard_tag(s.tag);
    bool merge_key = false;
    if (tag.empty()) {
      // An explicit "!" marks a plain scalar as text, like quoting it.
      bool plain = s.style == YAML_PLAIN_SCALAR_STYLE && c_str(s.tag).empty();
      v.kind = plain ? resolve_plain(v.scalar) : Value::Kind::Text;
      merge_key = plain && v.scalar == "<<";
    } else if (tag == "str") {
      v.kind = Value::Kind::Text;
    } else if (one_of(tag, {"map", "seq", "set", "omap", "pairs"})) {
      throw VerbsFileError("A scalar is tagged as a collection");
    } else if (tag == "merge") {
      if (v.scalar != "<<") throw VerbsFileError("The merge tag is on '" + v.scalar + "', not on <<");
      v.kind = Value::Kind::Text;
      merge_key = true;
    } else if (tag == "timestamp" || tag == "binary") {
      // Kept as the text written, tag and all, so a save writes back the
      // same timestamp or bytes; a text that is neither is refused, as a
      // loader building the real value would.
      if (tag == "timestamp" ? !is_timestamp(v.scalar) : !is_base64(v.scalar))
        throw VerbsFileError("The scalar '" + v.scalar + "' is not a valid " + std::string(tag));
      v.kind = Value::Kind::Text;
      v.tag = std::string(tag);
    } else {
      // "!!int 12" is kept as the plain int it spells, and "!!float 1" as a
      // float that is written back with its tag. A tag that disagrees with
      // the text ("!!int abc", "!!bool 1") stands for no value, so such a
      // document is refused.
      v.kind = resolve_plain(v.scalar);
      static const std::map<std::string_view, Value::Kind> kinds = {{"int", Value::Kind::Int},
                                                                    {"float", Value::Kind::Float},
                                                                    {"bool", Value::Kind::Bool},
                                                                    {"null", Value::Kind::Null}};
      const Value::Kind wanted = kinds.at(tag);
      if (wanted == Value::Kind::Float && v.kind == Value::Kind::Int) v.kind = Value::Kind::Float;
      if (wanted != v.kind) throw VerbsFileError("The scalar '" + v.scalar + "' doesn't match its tag");
    }
    // "<<" merges only as a key; elsewhere it is the text "<<".
    const bool at_key =
        !stack_.empty() && stack_.back().value.kind == Value::Kind::Mapping && !stack_.back().have_key;
    if (tag == "merge" && !at_key) throw VerbsFileError("The merge tag is on a value, not on a key");
    merge_key = merge_key && at_key;
    Size size{1, v.scalar.size(), 0};
    count(size);
    attach(std::move(v), size, c_str(s.anchor), merge_key);
  }

  void start(const yaml_char_t* tag, const yaml_char_t* anchor, Value::Kind kind) {
    std::string_view name = standard_tag(tag);
    const bool fits = kind == Value::Kind::Mapping ? one_of(name, {"", "map", "set"})
                                                   : one_of(name, {"", "seq", "omap", "pairs"});
    if (!fits) throw VerbsFileError("A collection is tagged as another kind of node");
    if (stack_.size() >= kMaxDepth) throw VerbsFileError("The document nests too deeply");
    if (!stack_.empty() && stack_.back().value.kind == Value::Kind::Mapping && !stack_.back().have_key)
      throw VerbsFileError("A mapping key is not a scalar");
    Frame f;
    f.value.kind = kind;
    if (name != "map" && name != "seq") f.value.tag = std::string(name);
    f.anchor = std::string(c_str(anchor));
    f.size.nodes = 1;
    count({1, 0, 0});
    stack_.push_back(std::move(f));
  }

  void end() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.have_key) throw VerbsFileError("A mapping key has no value");
    if (f.merge) merge(f);
    if (f.value.tag == "omap" || f.value.tag == "pairs") {
      for (const Value& item : f.value.items)
        if (item.kind != Value::Kind::Mapping || item.members.size() != 1)
          throw VerbsFileError("An ordered map holds an entry that is not one key and its value");
    }
    f.size.height += 1;
    attach(std::move(f.value), f.size, f.anchor);
  }

  // "<<: *defaults" or "<<: [*a, *b]": the members of the merged mappings
  // take the merge key's place, except those whose key the mapping has of
  // its own, wherever it stands; of several mappings the earlier one wins.
  // The merged members were counted when their aliases were.
  static void merge(Frame& f) {
    std::set<std::string, std::less<>> seen;
    for (const Member& m : f.value.members) seen.insert(m.key);
    std::vector<Member> merged;
    auto take = [&](Value& from) {
      if (from.kind != Value::Kind::Mapping)
        throw VerbsFileError("A merge key's value is not a mapping or a list of mappings");
      for (Member& m : from.members)
        if (seen.insert(m.key).second) merged.push_back(std::move(m));
    };
    Value& source = *f.merge;
    if (source.kind == Value::Kind::Sequence) {
      for (Value& item : source.items) take(item);
    } else {
      take(source);
    }
    auto& members = f.value.members;
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(f.merge_at),
                   std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
    f.merge.reset();
  }

  void alias(std::string_view name) {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) throw VerbsFileError("Unknown alias *" + std::string(name));
    const Anchored& a = it->second;
    if (stack_.size() + a.size.height > kMaxDepth) throw VerbsFileError("The document nests too deeply");
    count(a.size);
    attach(Value(a.value), a.size, {});
  }

  void attach(Value v, const Size& size, std::string_view anchor, bool merge_key = false) {
    // Anchors are recorded only once their node is complete, so a node can't
    // refer to itself. The copy kept for later aliases costs as much as one
    // expansion: nested anchors would otherwise hold the same texts many times
    // over without any alias counting them.
    if (!anchor.empty()) {
      count(size);
      anchors_[std::string(anchor)] = Anchored{v, size};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return;
    }
    Frame& top = stack_.back();
    top.size.nodes += size.nodes;
    top.size.bytes += size.bytes;
    top.size.height = std::max(top.size.height, size.height);
    if (top.value.kind == Value::Kind::Sequence) {
      top.value.items.push_back(std::move(v));
    } else if (!top.have_key) {
      if (!v.is_scalar()) throw VerbsFileError("A mapping key is not a scalar");
      // YAML requires unique keys; rather than guess which one the user meant,
      // the document is refused.
      if (!top.keys.insert(v.scalar).second) throw VerbsFileError("Duplicate key '" + v.scalar + "'");
      top.key = std::move(v.scalar);
      top.key_kind = v.kind;
      top.key_tag = std::move(v.tag);
      top.have_key = true;
      top.key_is_merge = merge_key;
    } else if (top.key_is_merge) {
      top.merge = std::move(v);
      top.merge_at = top.value.members.size();
      top.key.clear();
      top.have_key = false;
      top.key_is_merge = false;
    } else {
      top.value.members.push_back({std::move(top.key), std::move(v), top.key_kind, std::move(top.key_tag)});
      top.key.clear();
      top.key_tag.clear();
      top.have_key = false;
    }
  }

  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  Size total_;
  Value root_;
  bool have_root_ = false;
};

}  // namespace

Value::Kind resolve_plain(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return Value::Kind::Null;
  if (one_of(s, {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
                 "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}))
    return Value::Kind::Bool;
  if (is_int(s)) return Value::Kind::Int;
  if (is_float(s)) return Value::Kind::Float;
  if (is_timestamp(s)) return Value::Kind::Timestamp;
  return Value::Kind::Text;
}

Value parse_document(std::string_view text) {
  validate_utf8(text);
  return TreeBuilder().run(text);
}

}  // namespace engine::yaml
