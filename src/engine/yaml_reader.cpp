#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <map>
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
  if (bad != std::string_view::npos) throw VerbsFileError("Not valid UTF-8 at byte " + std::to_string(bad));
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
  std::string key;
  std::set<std::string, std::less<>> keys;  // a mapping's keys so far, for the duplicate check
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
    if (one_of(name, {"str", "int", "float", "bool", "null", "map", "seq"})) return name;
  }
  throw VerbsFileError("Unsupported tag " + std::string(tag));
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
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          if (!have_root_) throw VerbsFileError("The file holds no YAML document");
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) throw VerbsFileError("The file holds more than one YAML document");
          break;
        case YAML_SCALAR_EVENT:
          scalar(e);
          break;
        case YAML_SEQUENCE_START_EVENT:
          start(e.data.sequence_start.tag, e.data.sequence_start.anchor, Value::Kind::Sequence, "seq");
          break;
        case YAML_MAPPING_START_EVENT:
          start(e.data.mapping_start.tag, e.data.mapping_start.anchor, Value::Kind::Mapping, "map");
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          end();
          break;
        case YAML_ALIAS_EVENT:
          alias(c_str(e.data.alias.anchor));
          break;
      }
    }
  }

 private:
  [[noreturn]] static void fail_parse(const yaml_parser_t& p) {
    std::string what = p.problem ? p.problem : "Not YAML";
    what += " (line " + std::to_string(p.problem_mark.line + 1) + ")";
    if (p.context) what = std::string(p.context) + ": " + what;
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
    if (tag.empty()) {
      // An explicit "!" marks a plain scalar as text, like quoting it.
      bool plain = s.style == YAML_PLAIN_SCALAR_STYLE && c_str(s.tag).empty();
      v.kind = plain ? resolve_plain(v.scalar) : Value::Kind::Text;
    } else if (tag == "str") {
      v.kind = Value::Kind::Text;
    } else if (tag == "map" || tag == "seq") {
      throw VerbsFileError("A scalar is tagged as a collection");
    } else {
      // "!!int 12" is kept as the plain int it spells; a tag that disagrees
      // with the text ("!!int abc", "!!float 1") can't be written back as
      // plain text, so such a document is refused.
      v.kind = resolve_plain(v.scalar);
      static const std::map<std::string_view, Value::Kind> kinds = {{"int", Value::Kind::Int},
                                                                    {"float", Value::Kind::Float},
                                                                    {"bool", Value::Kind::Bool},
                                                                    {"null", Value::Kind::Null}};
      if (kinds.at(tag) != v.kind) throw VerbsFileError("The scalar '" + v.scalar + "' doesn't match its tag");
    }
    Size size{1, v.scalar.size(), 0};
    count(size);
    attach(std::move(v), size, c_str(s.anchor));
  }

  void start(const yaml_char_t* tag, const yaml_char_t* anchor, Value::Kind kind, std::string_view expected) {
    std::string_view name = standard_tag(tag);
    if (!name.empty() && name != expected) throw VerbsFileError("A collection is tagged as a scalar");
    if (stack_.size() >= kMaxDepth) throw VerbsFileError("The document nests too deeply");
    if (!stack_.empty() && stack_.back().value.kind == Value::Kind::Mapping && !stack_.back().have_key)
      throw VerbsFileError("A mapping key is not a scalar");
    Frame f;
    f.value.kind = kind;
    f.anchor = std::string(c_str(anchor));
    f.size.nodes = 1;
    count({1, 0, 0});
    stack_.push_back(std::move(f));
  }

  void end() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.have_key) throw VerbsFileError("A mapping key has no value");
    f.size.height += 1;
    attach(std::move(f.value), f.size, f.anchor);
  }

  void alias(std::string_view name) {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) throw VerbsFileError("Unknown alias *" + std::string(name));
    const Anchored& a = it->second;
    if (stack_.size() + a.size.height > kMaxDepth) throw VerbsFileError("The document nests too deeply");
    count(a.size);
    attach(Value(a.value), a.size, {});
  }

  void attach(Value v, const Size& size, std::string_view anchor) {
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
      top.have_key = true;
    } else {
      top.value.members.push_back({std::move(top.key), std::move(v)});
      top.key.clear();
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
  if (one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false",
                 "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}))
    return Value::Kind::Bool;
  if (is_int(s)) return Value::Kind::Int;
  if (is_float(s)) return Value::Kind::Float;
  return Value::Kind::Text;
}

Value parse_document(std::string_view text) {
  validate_utf8(text);
  return TreeBuilder().run(text);
}

}  // namespace engine::yaml
