#pragma once
// One OpenAI-compatible chat-completion request per verb run, over libcurl.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat_errors.h"
#include "engine/chat_json.h"

namespace engine {

inline constexpr const char* kOpenAiBaseUrl = "https://api.openai.com/v1";

// Local servers ignore the key but clients must send one; it is public and the
// same everywhere, so it grants nothing.
inline constexpr const char* kLocalPlaceholderKey = "local-placeholder";

struct ChatClientOptions {
  long connect_timeout_ms = 10'000;
  // Generous: a local model on a slow machine may take minutes to answer.
  long total_timeout_ms = 600'000;
};

class ConnectionCache;

// Immutable once built; several threads may send through one client at once
// (each request uses its own curl handle). Building contacts nothing.
// Connections stay open between requests of one client, and only of that
// client: a client built after a settings change never talks over a
// connection opened with the old key or for the old server.
class ChatClient {
 public:
  ChatClient(std::string api_key, std::optional<std::string> base_url, ChatClientOptions options = {});

  // POSTs to {base_url}/chat/completions and returns the first choice's
  // message content (possibly empty). Throws ChatError on transport failure,
  // an error status, a malformed response, no choice or no content.
  std::string complete(std::string_view model, const std::vector<ChatMessage>& messages,
                       double temperature) const;

  // {base_url}/chat/completions, base_url without trailing slashes.
  const std::string& endpoint() const { return endpoint_; }

  // `text` with this client's key masked (see mask_api_key).
  std::string without_key(std::string text) const;

 private:
  std::string api_key_;
  std::string endpoint_;
  ChatClientOptions options_;
  std::shared_ptr<ConnectionCache> connections_;
};

// curl_global_init, once. Every ChatClient calls it when built, so it has run
// before any thread can send through one.
void init_chat_transport();

}  // namespace engine
