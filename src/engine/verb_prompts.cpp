/*
 * Takes a verb's optional model and temperature from its mapping, either into the prompts of a run
 * or into another verb's mapping. An unusable value leaves a text in prompts.refusal, and
 * run_verb_logic then sends nothing.
 */
#include "engine/verb_prompts.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "engine/text.h"

namespace engine {
namespace {

bool is_own_choice(std::string_view key) {
  for (const char* own : kOwnChoiceKeys)
    if (key == own) return true;
  return false;
}

// A decimal number written whole, with an optional sign: "0.2", "-1", "+.5",
// "1e-1". Nothing for infinities, NaN, hexadecimal and any other text.
std::optional<double> decimal_number(std::string_view text) {
  // std::from_chars takes no leading plus, so it is cut off here and remembered, which lets the
  // next test turn down "+-1".
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // Keeps out "inf" and "nan", which from_chars would accept; "-inf" gets through and fails the
  // isfinite test.
  if (text.empty() || !((text.front() == '-' && !plus) || text.front() == '.' ||
                        (text.front() >= '0' && text.front() <= '9')))
    return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "0x1F" stops after the 0 and gives nothing.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

void read_own_choices(const Verb& verb, VerbPrompts& prompts) {
  if (const Value* model = verb.find("model")) {
    if (!model->is_scalar()) {
      prompts.refusal = kModelNotText;
    } else if (model->kind != Value::Kind::Null && !trim_white_space(model->scalar).empty()) {
      // Trimming only tests for blankness; the model is stored as written.
      prompts.model = model->scalar;
    }
  }
  if (const Value* temperature = verb.find("temperature")) {
    if (temperature->kind == Value::Kind::Null) return;
    const bool may_be_number = temperature->kind == Value::Kind::Int ||
                               temperature->kind == Value::Kind::Float ||
                               (temperature->kind == Value::Kind::Text && temperature->tag.empty());
    const std::string text = may_be_number ? trim_white_space(temperature->scalar) : std::string();
    if (may_be_number && text.empty()) return;
    // Kinds that can't be numbers arrive with an empty text and so end in the refusal.
    if (const std::optional<double> number = decimal_number(text)) {
      prompts.temperature = number;
    } else if (prompts.refusal.empty()) {
      // A refusal already set for the model stands.
      prompts.refusal = kTemperatureNotNumber;
    }
  }
}

void carry_own_choices(const Verb& edited, Verb& made) {
  if (edited.kind != Value::Kind::Mapping || made.kind != Value::Kind::Mapping) return;
  // Looking in `made` as it grows means a key repeated in `edited` is copied once, from its first
  // member.
  for (const Member& member : edited.members)
    if (is_own_choice(member.key) && !made.find(member.key)) made.members.push_back(member);
}

}  // namespace engine
