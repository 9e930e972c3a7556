#pragma once
// What one verb's runs send, taken from the verb when it is bound. A run
// never reads the verb list: an edit of the list never reaches a run already
// under way, and a press after a rebind gets the new copy.

#include <optional>
#include <string>

#include "engine/value.h"

namespace engine {

// What a request carries when its verb names no temperature of its own.
inline constexpr double kDefaultTemperature = 0.7;

struct VerbPrompts {
  std::string name;  // the label of the run's activity entries
  std::string system;
  std::string user_template;
  // The verb's own "model" and "temperature", sent instead of the settings'
  // model and kDefaultTemperature; absent when the verb names none.
  std::optional<std::string> model = {};
  std::optional<double> temperature = {};
  // Why the verb's own model or temperature can't be sent (one of the texts
  // below): its runs then send nothing and say so in their entry. Empty when
  // they can.
  std::string refusal = {};

  bool operator==(const VerbPrompts&) const = default;
};

inline constexpr const char* kModelNotText = "The verb's model is not a text.";
inline constexpr const char* kTemperatureNotNumber = "The verb's temperature is not a number.";

// The verb's own choices of model and temperature, read into `prompts`:
// - "model": any text (a scalar as written); absent, null or blank: none.
//   A list or a mapping: kModelNotText.
// - "temperature": a finite decimal number, also one written as a quoted
//   text ("0.2"); absent, null or blank: none. Anything else (a word, a
//   boolean, .inf, a list): kTemperatureNotNumber.
void read_own_choices(const Verb& verb, VerbPrompts& prompts);

// The keys read_own_choices reads. The verb editor shows neither, so a
// record it makes of an edited verb takes them over from that verb.
inline constexpr const char* kOwnChoiceKeys[] = {"model", "temperature"};

// `made` with the members of kOwnChoiceKeys that `edited` has appended, in
// `edited`'s order; a key `made` has already is left alone.
void carry_own_choices(const Verb& edited, Verb& made);

}  // namespace engine
