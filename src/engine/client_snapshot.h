#pragma once
// The (client, model) pair a verb run takes once and keeps to its end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "engine/chat_client.h"
#include "engine/settings_keys.h"

namespace engine {

struct ClientSnapshot {
  std::shared_ptr<const ChatClient> client;
  std::string model;
};

// The client of the provider `settings` name (through kProviders; a name
// the table lacks takes its first row), with the settings' model.
std::shared_ptr<const ClientSnapshot> make_client_snapshot(const ProviderSettings& settings,
                                                           ChatClientOptions options = {});

// Empty until the first publish. The window is shown before the keys are
// read from the secret store, and a hotkey may be pressed in between: such a
// run waits for the first snapshot rather than sending an empty key.
class ClientSnapshotHolder {
 public:
  // The secret store gives up well before this; it only bounds a start-up
  // that never publishes at all.
  static constexpr std::chrono::seconds kFirstPublishWait{30};

  explicit ClientSnapshotHolder(std::chrono::milliseconds first_publish_wait = kFirstPublishWait);

  // A null snapshot counts as published: runs then fail at once.
  void publish(std::shared_ptr<const ClientSnapshot> snapshot);
  // Waits for the first publish, at most the holder's bound; null after that.
  std::shared_ptr<const ClientSnapshot> current() const;
  // Whatever is published now, without waiting.
  std::shared_ptr<const ClientSnapshot> current_now() const;
  // How many callers of current() wait for the first publish right now.
  std::size_t waiting() const;

 private:
  const std::chrono::milliseconds first_publish_wait_;
  mutable std::mutex mutex_;
  mutable std::condition_variable first_published_;
  bool published_ = false;
  mutable std::size_t waiting_ = 0;
  std::shared_ptr<const ClientSnapshot> current_;
};

}  // namespace engine
