#pragma once
// The user's secret store, where the API keys live: the Secret Service on
// Linux, the Credential Manager on Windows. Plain C++, so each OS's store and
// the settings that use it know nothing of each other.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a read found in one entry. An entry saved with empty text is found.
struct SecretRead {
  enum class Status { found, absent, failed };
  SecretRead() = default;
  SecretRead(Status status_, std::string text_, std::string reason_ = {})
      : status(status_), text(std::move(text_)), reason(std::move(reason_)) {}
  Status status = Status::failed;
  std::string text;    // when found
  std::string reason;  // when failed: why, in words a user can act on (may be empty)
};

// Entries by name ("Quillmint/openai_key").
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Reads every entry at once, one result per entry in the same order, so a
  // store that does not answer costs one wait, not one per entry. `failed`
  // covers a locked store, no store at all and no answer in time: `absent`
  // only when the store says so and nothing hides the entry from it.
  virtual std::vector<SecretRead> read_all(const std::vector<std::string>& entries) = 0;
  // Creates or replaces the entry; empty text included. Throws SecretStoreError.
  virtual void write(const std::string& entry, const std::string& text) = 0;

  // The entry's text (possibly empty); nothing when absent or unreadable.
  std::optional<std::string> read(const std::string& entry) {
    std::vector<SecretRead> results = read_all({entry});
    if (results.size() != 1 || results[0].status != SecretRead::Status::found) return std::nullopt;
    return std::move(results[0].text);
  }

  // Key entries the last load could not read, each with the text the record
  // took in its place. A save leaves such an entry as it is while the record
  // still holds that text: writing it would replace a key nobody has seen.
  // Kept with the store because the store lives as long as the record.
  std::map<std::string, std::string> unread_entries;
};

}  // namespace platform
