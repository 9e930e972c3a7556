/*
 * Turns the starts and ends of verb runs into one line of text. waiting() adds a name to the list,
 * ended() takes one entry out and words the result, and line() prefers the waiting list over that
 * result, so a result reached while other runs still wait stays hidden.
 */
#include "app/run_status.h"

#include <algorithm>

#include "engine/text.h"

namespace app {

namespace {

constexpr std::size_t kNamesShown = 3;
constexpr const char* kDash = " \xE2\x80\x94 ";

// One line, whatever a name or a server's reason holds.
std::string one_line(const std::string& text, std::size_t most = std::string::npos) {
  std::string line = engine::utf8_prefix(text, most);
  const bool cut = line.size() < text.size();
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  if (cut) line += "\xE2\x80\xA6";
  return line;
}

}  // namespace

void RunStatus::waiting(const std::string& name) {
  // A run that starts beside others leaves last_ alone; line() doesn't show it while the list
  // holds a name.
  if (waiting_.empty()) last_.clear();
  waiting_.push_back(name);
}

void RunStatus::ended(const std::string& name, const engine::RunOutcome& outcome, bool waited,
                      const std::string& clock) {
  if (waited) {
    // Two runs may share a name, so a single entry goes, the oldest of them.
    const auto it = std::find(waiting_.begin(), waiting_.end(), name);
    if (it != waiting_.end()) waiting_.erase(it);
  }
  using Kind = engine::RunOutcome::Kind;
  switch (outcome.kind) {
    case Kind::answered: last_ = one_line(name) + " done " + clock; break;
    case Kind::empty_answer: last_ = one_line(name) + " done " + clock + ", the answer was empty"; break;
    case Kind::failed: last_ = one_line(name) + " failed: " + one_line(outcome.reason, kReasonLength); break;
  }
}

std::string RunStatus::line() const {
  if (waiting_.empty()) return last_;
  std::vector<std::string> names;
  for (const std::string& name : waiting_)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  std::string line;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i)
    line += (i ? ", " : "") + one_line(names[i]);
  if (names.size() > kNamesShown) line += ", \xE2\x80\xA6";
  line += kDash;
  // Counts runs, not names: two runs of Summarize read "Summarize — waiting for 2 answers".
  line += waiting_.size() == 1 ? std::string("waiting for the answer")
                               : "waiting for " + std::to_string(waiting_.size()) + " answers";
  return line;
}

}  // namespace app
