#pragma once
// One OpenAI-compatible chat-completion request per verb run, over libcurl.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr const char* kOpenAiBaseUrl = "https://api.openai.com/v1";

// Local servers ignore the key but clients must send one; it is public and the
// same everywhere, so it grants nothing.
inline constexpr const char* kLocalPlaceholderKey = "local-placeholder";

// A failed request, with a description a user can act on (never the key).
class ChatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatClientOptions {
  long connect_timeout_ms = 10'000;
  // Generous: a local model on a slow machine may take minutes to answer.
  long total_timeout_ms = 600'000;
};

// Immutable once built; several threads may send through one client at once
// (each request uses its own curl handle). Building contacts nothing.
class ChatClient {
 public:
  ChatClient(std::string api_key, std::optional<std::string> base_url,
             ChatClientOptions options = {});

  // POSTs to {base_url}/chat/completions and returns the first choice's
  // message content (possibly empty). Throws ChatError on transport failure,
  // an error status, a malformed response, no choice or no content.
  std::string complete(std::string_view model, const std::vector<ChatMessage>& messages,
                       double temperature) const;

  // {base_url}/chat/completions, base_url without trailing slashes.
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string api_key_;
  std::string endpoint_;
  ChatClientOptions options_;
};

// Compact JSON request body: model, messages, temperature, nothing else.
std::string build_chat_request_body(std::string_view model,
                                    const std::vector<ChatMessage>& messages, double temperature);

// Interprets a finished HTTP exchange. `status_line` is e.g. "HTTP/1.1 404 Not Found".
// Returns the first choice's content or throws ChatError.
std::string parse_chat_response(long status, std::string_view status_line, std::string_view body);

// Call once at process start, before any thread sends (curl_global_init).
void init_chat_transport();

}  // namespace engine
