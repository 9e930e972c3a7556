#include "engine/verb_run.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/text.h"

namespace engine {
namespace {

constexpr double kTemperature = 0.7;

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

void send_and_place(const VerbRunContext& context, const std::string& name, const std::string& system,
                    const std::string& user_template, const std::string& clip) {
  const std::shared_ptr<const ClientSnapshot> snapshot =
      context.snapshots ? context.snapshots->current() : nullptr;
  if (!snapshot || !snapshot->client) throw ChatError("No chat client is configured.");

  try {
    // Built in place: a list written out in braces would copy each message.
    std::vector<ChatMessage> messages;
    messages.reserve(2);
    messages.push_back({"system", system});
    messages.push_back({"user", fill_template(user_template, clip)});
    std::string answer = snapshot->client->complete(snapshot->model, messages, kTemperature);
    trim_white_space_in_place(answer);
    if (answer.empty()) return;

    // The clipboard takes the answer itself; the entry keeps only its start.
    const std::string preview = utf8_prefix(answer, ActivityLog::kPreviewLength);
    context.clipboard->set_text(std::move(answer));
    if (context.log) context.log->log_activity(name, preview);
  } catch (...) {
    // The run's own key, which a newer snapshot may no longer hold.
    throw ChatError(snapshot->client->without_key(current_failure()));
  }
}

}  // namespace

void run_verb_logic(const VerbRunContext& context, const std::string& name, const std::string& system,
                    const std::string& user_template) {
  try {
    std::string clip;
    try {
      if (context.clipboard == nullptr) throw ClipboardError("No clipboard is available.");
      clip = context.clipboard->get_text();
      trim_white_space_in_place(clip);
    } catch (...) {
      report(context, "Clipboard read failed for " + name + ": " + current_failure());
      return;
    }
    if (clip.empty()) return;

    try {
      send_and_place(context, name, system, user_template, clip);
    } catch (...) {
      if (context.log) {
        context.log->log_activity(name, "ERROR: " + without_current_key(context, current_failure()));
      }
    }
  } catch (...) {
    // Even a failed log append must not take the process down with the
    // worker: std::terminate is the only other way out of a thread.
  }
}

void start_verb_worker(std::shared_ptr<const VerbRunContext> context, std::string name, std::string system,
                       std::string user_template) {
  if (!context) return;
  try {
    std::thread([context, name = std::move(name), system = std::move(system),
                 user_template = std::move(user_template)] {
      run_verb_logic(*context, name, system, user_template);
    }).detach();
  } catch (const std::system_error& error) {
    report(*context, std::string("A verb worker could not be started: ") + error.what());
  }
}

}  // namespace engine
