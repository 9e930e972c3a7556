#include "engine/activity_log.h"

#include <utility>

#include "engine/text.h"

namespace engine {

void ActivityLog::log_activity(std::string_view verb, std::string_view output) {
  // Everything that allocates or walks the text happens before the lock, so
  // the lock covers only the clock read and the deque update.
  ActivityEntry entry{{}, std::string(verb), utf8_prefix(output, kPreviewLength)};
  std::lock_guard lock(mutex_);
  entry.time = std::chrono::system_clock::now();
  entries_.push_back(std::move(entry));
  if (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace engine
