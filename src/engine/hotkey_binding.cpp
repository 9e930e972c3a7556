#include "engine/hotkey_binding.h"

#include <optional>
#include <utility>
#include <vector>

#include "engine/text.h"
#include "platform/console_text.h"

namespace engine {
namespace {

// The verb as a user finds it in the file: by name when it has one, else by
// its place in the list.
std::string describe(const Value& verb, size_t index) {
  if (auto name = field_text(verb, "name")) return "The verb \"" + *name + "\"";
  return "Verb " + std::to_string(index + 1) + " of the verb list";
}

std::string required_field(const Value& verb, size_t index, const char* key) {
  if (auto text = field_text(verb, key)) return *std::move(text);
  if (verb.find(key))
    throw BindingError(describe(verb, index) + " has a list or a mapping as \"" + key + "\", not a text.");
  throw BindingError(describe(verb, index) + " has no \"" + key + "\".");
}

}  // namespace

std::string bound_line(const std::string& hotkey, const std::string& name) {
  constexpr size_t kField = 9;
  // One line per verb whatever its texts hold: a line break in a name is
  // shown as "\n", not written.
  const std::string shown_hotkey = platform::console_text(hotkey);
  const size_t width = utf8_length(shown_hotkey);
  std::string line = "\xE2\x80\xA2 Bound ";
  if (width < kField) line.append(kField - width, ' ');
  line += shown_hotkey;
  line += " \xE2\x86\x92 ";
  line += platform::console_text(name);
  line += '\n';
  return line;
}

void rebind_all(const VerbList& verbs, platform::HotkeyService& service, StartWorker start_worker,
                std::ostream* console, std::vector<VerbBinding>* bindings) {
  try {
    service.remove_all();
  } catch (...) {
    // Binding goes on: a grab left over is better than no hotkeys at all.
  }

  // Fields are read for every verb up to the first one that lacks one; the
  // hotkeys of those verbs go to the service in one batch.
  std::vector<platform::HotkeyRegistration> batch;
  std::vector<std::pair<std::string, std::string>> lines;  // hotkey, name
  std::optional<BindingError> missing;
  for (size_t i = 0; i < verbs.size() && !missing; ++i) {
    const Value& verb = verbs[i];
    try {
      if (verb.kind != Value::Kind::Mapping)
        throw BindingError("Verb " + std::to_string(i + 1) + " of the verb list is not a mapping of fields.");
      std::string hotkey = required_field(verb, i, "hotkey");
      VerbPrompts prompts;
      prompts.name = required_field(verb, i, "name");
      prompts.system = required_field(verb, i, "system");
      prompts.user_template = required_field(verb, i, "user");
      read_own_choices(verb, prompts);
      lines.emplace_back(hotkey, prompts.name);
      // The callback owns its copy: later edits of the list never reach it.
      batch.push_back(
          {std::move(hotkey), [start_worker, prompts = std::move(prompts)] { start_worker(prompts); }});
    } catch (const BindingError& e) {
      missing = e;
    }
  }

  const platform::BatchOutcome outcome = service.register_hotkeys(std::move(batch));
  if (console) {
    for (size_t i = 0; i < outcome.registered; ++i) *console << bound_line(lines[i].first, lines[i].second);
    console->flush();
  }
  if (bindings) {
    // Bound up to the first refusal; the verb that ended binding says why.
    bindings->assign(verbs.size(), VerbBinding{false, kStoppedEarlier});
    for (size_t i = 0; i < outcome.registered; ++i) (*bindings)[i] = {true, ""};
    const size_t stopped = outcome.registered;
    if (stopped < lines.size()) {
      (*bindings)[stopped].reason = outcome.refusal;
    } else if (missing && stopped < verbs.size()) {
      (*bindings)[stopped].reason = missing->what();
    }
  }
  if (outcome.registered < lines.size()) throw platform::HotkeyError(outcome.refusal);
  if (missing) throw *missing;
}

}  // namespace engine
