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
};

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 20;
  static constexpr std::size_t kPreviewLength = 50;

  // Any thread. The time is taken under the lock, so entry order is time order.
  void log_activity(std::string_view verb, std::string_view output);

  // A copy of every entry, oldest first.
  std::vector<ActivityEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ActivityEntry> entries_;
};

}  // namespace engine
