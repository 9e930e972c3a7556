#include "engine/verb_run.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/text.h"

namespace engine {
namespace {

// Whatever a failure's text quotes, the key of the current client is masked
// before it is shown anywhere.
std::string without_current_key(const VerbRunContext& context, std::string text) {
  const std::shared_ptr<const ClientSnapshot> snapshot =
      context.snapshots ? context.snapshots->current_now() : nullptr;
  return snapshot && snapshot->client ? snapshot->client->without_key(std::move(text)) : text;
}

// One write per line: several workers may report at once, and a stream only
// keeps whole writes apart.
void report(const VerbRunContext& context, const std::string& line) {
  if (context.errors == nullptr) return;
  try {
    *context.errors << (without_current_key(context, line) + "\n") << std::flush;
  } catch (...) {
  }
}

std::string current_failure() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown failure.";
  }
}

// True when the answer is on the clipboard; false for an empty answer.
bool send_and_place(const VerbRunContext& context, const VerbPrompts& verb, const std::string& clip) {
  const std::shared_ptr<const ClientSnapshot> snapshot =
      context.snapshots ? context.snapshots->current() : nullptr;
  if (!snapshot || !snapshot->client) throw ChatError("No chat client is configured.");

  try {
    // Built in place: a list written out in braces would copy each message.
    std::vector<ChatMessage> messages;
    messages.reserve(2);
    messages.push_back({"system", verb.system});
    messages.push_back({"user", fill_template(verb.user_template, clip)});
    std::string answer = snapshot->client->complete(verb.model.value_or(snapshot->model), messages,
                                                    verb.temperature.value_or(kDefaultTemperature));
    trim_white_space_in_place(answer);
    if (answer.empty()) return false;

    // The clipboard takes the answer itself; the log keeps no more of it than
    // it shows (one code point over, so it still sees that the text goes on).
    const std::string kept = utf8_prefix(answer, ActivityLog::kTextLength + 1);
    context.clipboard->set_text(std::move(answer));
    if (context.log) context.log->log_activity(verb.name, kept);
    return true;
  } catch (...) {
    // The run's own key, which a newer snapshot may no longer hold.
    throw ChatError(snapshot->client->without_key(current_failure()));
  }
}

// Tells the observer that a run waits, and, however it ends, how it ended.
class WatchedRun {
 public:
  WatchedRun(const VerbRunContext& context, const std::string& name) : context_(context), name_(name) {
    if (context_.observer) context_.observer->run_waiting(name_);
  }
  WatchedRun(const WatchedRun&) = delete;
  WatchedRun& operator=(const WatchedRun&) = delete;
  ~WatchedRun() {
    try {
      if (context_.observer) context_.observer->run_ended(name_, outcome, true);
    } catch (...) {
    }
  }
  RunOutcome outcome{RunOutcome::Kind::failed, "Unknown failure."};

 private:
  const VerbRunContext& context_;
  const std::string& name_;
};

// Gives a run's place back when the run ends, however it ends.
class HeldPlace {
 public:
  explicit HeldPlace(std::shared_ptr<RunPlaces> places) : places_(std::move(places)) {}
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;
  ~HeldPlace() {
    if (places_) places_->give_back();
  }

 private:
  std::shared_ptr<RunPlaces> places_;
};

}  // namespace

std::string too_many_runs_text(std::size_t most) {
  return "Not sent: " + std::to_string(most) + " runs still wait for an answer.";
}

bool RunPlaces::take() {
  std::lock_guard lock(mutex_);
  if (taken_ >= most_) return false;
  ++taken_;
  return true;
}

void RunPlaces::give_back() {
  std::lock_guard lock(mutex_);
  if (taken_ > 0) --taken_;
}

std::size_t RunPlaces::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void run_verb_logic(const VerbRunContext& context, const VerbPrompts& verb) {
  try {
    std::string clip;
    try {
      if (context.clipboard == nullptr) throw ClipboardError("No clipboard is available.");
      clip = context.clipboard->get_text();
      trim_white_space_in_place(clip);
    } catch (...) {
      report(context, "Clipboard read failed for " + verb.name + ": " + current_failure());
      return;
    }
    if (clip.empty()) return;

    if (!verb.refusal.empty()) {
      const RunOutcome refused{RunOutcome::Kind::failed, verb.refusal};
      if (context.log) context.log->log_failure(verb.name, refused.reason);
      if (context.observer) context.observer->run_ended(verb.name, refused, false);
      return;
    }
    WatchedRun run(context, verb.name);
    try {
      const bool placed = send_and_place(context, verb, clip);
      run.outcome = {placed ? RunOutcome::Kind::answered : RunOutcome::Kind::empty_answer, {}};
    } catch (...) {
      run.outcome.reason = without_current_key(context, current_failure());
      if (context.log) context.log->log_failure(verb.name, run.outcome.reason);
    }
  } catch (...) {
    // Even a failed log append must not take the process down with the
    // worker: std::terminate is the only other way out of a thread.
  }
}

void start_verb_worker(std::shared_ptr<const VerbRunContext> context, VerbPrompts verb) {
  if (!context) return;
  const std::shared_ptr<RunPlaces>& places = context->places;
  if (places && !places->take()) {
    try {
      const RunOutcome refused{RunOutcome::Kind::failed, too_many_runs_text(places->most())};
      if (context->log) context->log->log_failure(verb.name, refused.reason);
      if (context->observer) context->observer->run_ended(verb.name, refused, false);
    } catch (...) {
    }
    return;
  }
  try {
    std::thread([context, verb = std::move(verb)] {
      const HeldPlace place(context->places);
      run_verb_logic(*context, verb);
    }).detach();
  } catch (const std::system_error& error) {
    if (places) places->give_back();
    report(*context, std::string("A verb worker could not be started: ") + error.what());
  }
}

}  // namespace engine
