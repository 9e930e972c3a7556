// Whatever a service sends back, reading it either gives the answer or a
// ChatError; no other exception and no crash. A 2xx answer that is valid JSON
// gives exactly its first choice's message content, as a full parse reads it,
// and no description, once masked, holds any form of the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api_key.h"
#include "engine/chat_json.h"
#include "engine/text.h"

namespace {

// What a full parse finds as the answer, or nothing.
std::optional<std::string> content_by_full_parse(const nlohmann::ordered_json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto choices = document.find("choices");
  if (choices == document.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

bool holds_key(std::string_view text, std::string_view key) {
  if (key.empty()) return false;
  const std::string trimmed = engine::trim_white_space(key);
  return text.find(key) != std::string_view::npos ||
         (!trimmed.empty() && text.find(trimmed) != std::string_view::npos);
}

}  // namespace

// Input: two bytes of status (big-endian, folded into 100..599), one byte of
// key length (folded into 0..31) and that many bytes of key, then the status
// line up to the first '\n', then the body. Every "@K" in the status line and
// the body becomes the key, as a service that quotes it back would send it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const long status = 100 + ((data[0] << 8) | data[1]) % 500;
  const std::size_t key_length = data[2] % 32;
  if (size < 3 + key_length) return 0;
  const std::string key(reinterpret_cast<const char*>(data + 3), key_length);
  std::string rest(reinterpret_cast<const char*>(data + 3 + key_length), size - 3 - key_length);
  for (std::size_t at = 0; (at = rest.find("@K", at)) != std::string::npos; at += key.size()) {
    rest.replace(at, 2, key);
  }
  const std::size_t newline = rest.find('\n');
  const std::string status_line = rest.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
  const bool success = status >= 200 && status <= 299;

  std::optional<std::string> expected;
  bool valid_json = false;
  if (success) {
    const auto document = nlohmann::ordered_json::parse(body, nullptr, false);
    valid_json = !document.is_discarded();
    if (valid_json) expected = content_by_full_parse(document);
  }

  try {
    const std::string answer = engine::parse_chat_response(status, status_line, body);
    if (!success) std::abort();  // an error status never yields an answer
    if (!valid_json || !expected || answer != *expected) std::abort();
  } catch (const engine::ChatError& error) {
    const std::string_view description = error.what();
    if (description.empty()) std::abort();
    // An error status is always named in its description.
    if (!success && !description.starts_with(std::to_string(status)) &&
        !description.starts_with("HTTP " + std::to_string(status))) {
      std::abort();
    }
    if (valid_json && expected) std::abort();  // the content was there to be read
    if (holds_key(engine::mask_api_key(std::string(description), key), key)) std::abort();
  }
  return 0;
}
