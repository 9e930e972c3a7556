#include "engine/activity_log.h"

#include <utility>

#include "engine/text.h"

namespace engine {

std::string kept_text(std::string_view output) {
  std::string text = utf8_prefix(output, ActivityLog::kTextLength);
  if (text.size() < output.size()) text += "\xE2\x80\xA6";
  return text;
}

void ActivityLog::log_activity(std::string_view verb, std::string_view output, bool failure) {
  // Everything that allocates or walks the text happens before the lock, so
  // the lock covers only the clock read and the deque update.
  ActivityEntry entry{{}, std::string(verb), utf8_prefix(output, kPreviewLength), kept_text(output), failure};
  std::lock_guard lock(mutex_);
  entry.time = std::chrono::system_clock::now();
  entries_.push_back(std::move(entry));
  if (entries_.size() > kCapacity) entries_.pop_front();
}

void ActivityLog::log_failure(std::string_view verb, std::string_view description) {
  std::string text = "ERROR: ";
  text += description;
  log_activity(verb, text, true);
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace engine
