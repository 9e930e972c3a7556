#pragma once
// Plain data read from the verbs file: mappings keep their file order, scalars
// keep the text they were written with so a save writes them back unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Int, Float, Timestamp, Text, Sequence, Mapping };

  Kind kind = Kind::Null;
  // Text: the text itself. Null, Bool, Int, Float, Timestamp: the plain
  // scalar as written in the file ("~", "yes", "0x1F", "1e3", "2024-01-01"),
  // written back as it stands.
  std::string scalar;
  std::vector<Value> items;     // Sequence
  std::vector<Member> members;  // Mapping, in file order
  // A standard type the kinds above don't model, kept so a save writes it
  // back: "timestamp" or "binary" on a Text (the scalar as written), "set" on
  // a Mapping, "omap" or "pairs" on a Sequence. Empty otherwise.
  std::string tag = {};

  static Value text(std::string s);
  bool is_scalar() const { return kind != Kind::Sequence && kind != Kind::Mapping; }
  // The member's value, or nullptr when this is not a mapping or has no such key.
  const Value* find(std::string_view key) const;
  bool operator==(const Value&) const;
};

struct Member {
  std::string key;
  Value value;
  // What the key stands for besides its text, as for a scalar value: a plain
  // `yes` is a boolean key and `2024-01-01` a date, and another reader of the
  // file must find them so after a save. Text for quoted keys and plain words.
  Value::Kind key_kind = Value::Kind::Text;
  std::string key_tag = {};  // "timestamp" or "binary", as on a Text value
  bool operator==(const Member&) const = default;
};

// A verb is a mapping; the program reads "name", "hotkey", "system", "user".
using Verb = Value;
using VerbList = std::vector<Value>;

// A verb made by the editor: exactly the four text keys, in this order.
Verb make_verb(std::string name, std::string hotkey, std::string system, std::string user);

// The text a verb field stands for: a scalar as written (null as the empty
// text); nothing when the field is absent, holds a mapping or a sequence, or
// the verb is not a mapping.
std::optional<std::string> field_text(const Value& verb, std::string_view key);

}  // namespace engine
