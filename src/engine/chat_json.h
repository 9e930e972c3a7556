#pragma once
// The two JSON documents of a chat request: the body sent and the answer read.
// Both are written and read without building a document (see chat_json.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "engine/chat_errors.h"

namespace engine {

struct ChatMessage {
  std::string role;
  std::string content;
};

// Compact JSON request body: model, messages, temperature, nothing else.
std::string build_chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                    double temperature);

// Interprets a finished HTTP exchange. `status_line` is e.g. "HTTP/1.1 404 Not Found".
// Returns the first choice's content or throws ChatError. It reads only the
// members a run needs while it scans the body, so an answer of any shape takes
// no memory beyond its own text and the content it carries.
std::string parse_chat_response(long status, std::string_view status_line, std::string_view body);

}  // namespace engine
