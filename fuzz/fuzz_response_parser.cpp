// Whatever a service sends back, reading it either gives the answer or a
// ChatError; no other exception and no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/chat_client.h"

// Input: two bytes of status (big-endian, folded into 100..599), then the
// status line up to the first '\n', then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = 100 + ((data[0] << 8) | data[1]) % 500;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t newline = rest.find('\n');
  const std::string_view status_line = rest.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  try {
    const std::string answer = engine::parse_chat_response(status, status_line, body);
    if (status < 200 || status > 299) std::abort();  // an error status never yields an answer
  } catch (const engine::ChatError& error) {
    const std::string_view description = error.what();
    if (description.empty()) std::abort();
    // An error status is always named in its description.
    if ((status < 200 || status > 299) && !description.starts_with(std::to_string(status)) &&
        !description.starts_with("HTTP " + std::to_string(status))) {
      std::abort();
    }
  }
  return 0;
}
