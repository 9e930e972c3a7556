#pragma once
// One run of a verb: clipboard -> chat request -> clipboard + activity entry.

#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "engine/activity_log.h"
#include "engine/client_snapshot.h"
#include "engine/clipboard.h"
#include "engine/verb_prompts.h"

namespace engine {

// Runs that may be under way at once. A server that accepts and never answers
// keeps each run's thread and its connection for the client's whole time-out
// (600 s); without a bound, a few hundred presses would take every descriptor
// the process has, and with them saves, the X connection and later presses.
// A run holds about four descriptors (its connection, the transfer's wake-up
// pair, a clipboard read's X connection), so the runs together never hold
// more than about 64 and never more than this many threads.
inline constexpr std::size_t kMaxRunsAtOnce = 16;

// What a press beyond the bound gets, as its entry's text after "ERROR: ".
std::string too_many_runs_text(std::size_t most);

// The places for runs under way; a run takes one when its press comes and
// gives it back when it has ended, whichever way.
class RunPlaces {
 public:
  explicit RunPlaces(std::size_t most = kMaxRunsAtOnce) : most_(most) {}
  // False when every place is taken.
  bool take();
  void give_back();
  std::size_t most() const { return most_; }
  std::size_t taken() const;

 private:
  const std::size_t most_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
};

// What became of a run that sent its request, or of a press that could not
// become a run.
struct RunOutcome {
  enum class Kind { answered, empty_answer, failed };
  Kind kind = Kind::answered;
  std::string reason;  // for a failure: its description, as the entry has it after "ERROR: "
};

// Told of every run that waits for an answer, from the worker's thread: a
// run's end always follows its start, on the same thread. A run whose
// clipboard held no text never starts. Must not throw.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The request is about to go out.
  virtual void run_waiting(const std::string& name) = 0;
  // `waited`: the run had started; false for a press refused before it did.
  virtual void run_ended(const std::string& name, const RunOutcome& outcome, bool waited) = 0;
};

// What every worker uses. Each worker holds the context, and the context
// holds what it names, so a run still in flight when the application object
// goes away never touches freed memory.
struct VerbRunContext {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<const ClientSnapshotHolder> snapshots;
  std::shared_ptr<ActivityLog> log;
  std::ostream* errors = nullptr;  // clipboard read failures; a stream that lives as long as the process
  std::shared_ptr<RunPlaces> places = std::make_shared<RunPlaces>();
  std::shared_ptr<RunObserver> observer = nullptr;  // may be null
};

// One run of `verb`: its model, or the snapshot's; its temperature, or
// kDefaultTemperature. A verb whose own choices can't be sent (a refusal)
// sends nothing and gets the entry "ERROR: " + the refusal, once the
// clipboard has text.
void run_verb_logic(const VerbRunContext& context, const VerbPrompts& verb);

// Starts a detached worker thread for one press; returns at once. When the
// context's places are all taken, no worker starts: the press gets the entry
// "ERROR: " + too_many_runs_text under the verb's name instead.
void start_verb_worker(std::shared_ptr<const VerbRunContext> context, VerbPrompts verb);

}  // namespace engine
