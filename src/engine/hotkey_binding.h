#pragma once
// Registers every verb's hotkey; a press starts a worker with the verb's copies.

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/value.h"
#include "engine/verb_prompts.h"
#include "platform/hotkey_service.h"

namespace engine {

// A verb lacks a field binding needs.
class BindingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called on the hotkey thread for each press, with the verb's own copy.
using StartWorker = std::function<void(const VerbPrompts& verb)>;

// What binding made of one verb, so the verbs page can say why a hotkey does
// nothing.
struct VerbBinding {
  bool bound = false;
  std::string reason;  // a sentence for the user when not bound
};

// The reason given to every verb after the one that ended binding.
inline constexpr const char* kStoppedEarlier = "not bound: binding stopped at an earlier verb";

// Removes all registrations (a failure there is ignored), then binds the verbs
// in order, each with its prompts and its own choices (read_own_choices),
// writing one console line per bound verb to `console` (when given). Stops at
// the first verb that lacks a field (BindingError) or whose hotkey the service
// refuses (platform::HotkeyError); earlier verbs stay bound.
// `bindings`, when given, gets one entry per verb of the list, also when
// binding stops: the failing verb carries the failure's text.
void rebind_all(const VerbList& verbs, platform::HotkeyService& service, StartWorker start_worker,
                std::ostream* console, std::vector<VerbBinding>* bindings = nullptr);

// "• Bound " + hotkey right-aligned in 9 characters + " → " + name + "\n",
// control characters in the hotkey and the name shown escaped (console_text).
std::string bound_line(const std::string& hotkey, const std::string& name);

}  // namespace engine
