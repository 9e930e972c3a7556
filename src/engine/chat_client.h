#pragma once
// One OpenAI-compatible chat-completion request per verb run, over libcurl.

#include <memory>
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

// `text` with every occurrence of the key masked, in each form it may take:
// as stored (a pasted key often carries a line feed or spaces) and as sent
// (trimmed). Any length counts, since a short key is still a key; only the
// empty key masks nothing. The result never contains any of these forms.
std::string mask_api_key(std::string text, std::string_view stored_key);

// Hosts that are this machine: "localhost" and its subdomains, 127.0.0.0/8,
// ::1, the unspecified addresses 0.0.0.0 and :: (a connection to them reaches
// this machine), and the IPv4-mapped forms of these, in every spelling the
// system reads as an address ("0", "127.1", "[0:0::1]"). Requests to them
// never go through a proxy.
bool is_loopback_host(std::string_view host);

// Compact JSON request body: model, messages, temperature, nothing else.
std::string build_chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                    double temperature);

// Interprets a finished HTTP exchange. `status_line` is e.g. "HTTP/1.1 404 Not Found".
// Returns the first choice's content or throws ChatError. It reads only the
// members a run needs while it scans the body, so an answer of any shape takes
// no memory beyond its own text and the content it carries.
std::string parse_chat_response(long status, std::string_view status_line, std::string_view body);

// curl_global_init, once. Every ChatClient calls it when built, so it has run
// before any thread can send through one.
void init_chat_transport();

}  // namespace engine
