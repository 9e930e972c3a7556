/*
 * Builds verbs as mappings and looks fields up by a linear scan in file order, so the first of two
 * equal keys wins; field_text rests on that lookup.
 */
#include "engine/value.h"

#include <algorithm>

namespace engine {

Value Value::text(std::string s) {
  Value v;
  v.kind = Kind::Text;
  v.scalar = std::move(s);
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Mapping) return nullptr;
  auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
  return it == members.end() ? nullptr : &it->value;
}

// Recurses through Member's own comparison. Scalars compare as written, so Int "0x1F" and Int "31"
// differ, and so do mappings whose members stand in another order.
bool Value::operator==(const Value& other) const {
  return kind == other.kind && scalar == other.scalar && tag == other.tag && items == other.items &&
         members == other.members;
}

Verb make_verb(std::string name, std::string hotkey, std::string system, std::string user) {
  Verb v;
  v.kind = Value::Kind::Mapping;
  v.members = {{"name", Value::text(std::move(name))},
               {"hotkey", Value::text(std::move(hotkey))},
               {"system", Value::text(std::move(system))},
               {"user", Value::text(std::move(user))}};
  return v;
}

std::optional<std::string> field_text(const Value& verb, std::string_view key) {
  const Value* field = verb.find(key);
  if (!field || !field->is_scalar()) return std::nullopt;
  // A null keeps its spelling in scalar, so returning that would give "~" as the text.
  if (field->kind == Value::Kind::Null) return std::string();
  return field->scalar;
}

}  // namespace engine
