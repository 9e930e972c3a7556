#pragma once
// The (client, model) pair a verb run takes once and keeps to its end.

#include <memory>
#include <mutex>
#include <string>

#include "engine/chat_client.h"

namespace engine {

struct ClientSnapshot {
  std::shared_ptr<const ChatClient> client;
  std::string model;
};

// The provider settings as text, whatever the settings file held.
struct ProviderSettings {
  std::string provider;
  std::string openai_key;
  std::string universal_key;
  std::string base_url;
  std::string local_url;
  std::string model;
};

// Provider table: "local" -> placeholder key + local_url; "universal" ->
// universal_key + base_url; anything else -> openai_key + the OpenAI URL.
std::shared_ptr<const ClientSnapshot> make_client_snapshot(const ProviderSettings& settings,
                                                           ChatClientOptions options = {});

class ClientSnapshotHolder {
 public:
  void publish(std::shared_ptr<const ClientSnapshot> snapshot);
  std::shared_ptr<const ClientSnapshot> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ClientSnapshot> current_;
};

}  // namespace engine
