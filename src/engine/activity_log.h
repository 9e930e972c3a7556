#pragma once
// The short in-memory record of recent answers, failures and program events.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct ActivityEntry {
  std::chrono::system_clock::time_point time;  // shown in local time
  std::string verb;
  std::string preview;  // at most kPreviewLength code points of the text
  // The text itself, cut only beyond kTextLength code points (then ending in
  // "…"): what the row shows when the user looks closer.
  std::string text{};
  bool failure = false;  // a run or an event of the program that failed
};

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 20;
  static constexpr std::size_t kPreviewLength = 50;
  // A few KB at most per entry, whatever a server sent back.
  static constexpr std::size_t kTextLength = 2000;

  // Any thread. The time is taken under the lock, so entry order is time order.
  void log_activity(std::string_view verb, std::string_view output, bool failure = false);
  // "ERROR: " + description, marked as a failure.
  void log_failure(std::string_view verb, std::string_view description);

  // A copy of every entry, oldest first.
  std::vector<ActivityEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ActivityEntry> entries_;
};

// The text an entry keeps of `output`: all of it up to kTextLength code
// points, else that many and "…".
std::string kept_text(std::string_view output);

}  // namespace engine
