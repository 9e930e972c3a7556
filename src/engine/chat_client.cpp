#include "engine/chat_client.h"

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine/text.h"

#ifndef QUILLMINT_VERSION
#define QUILLMINT_VERSION "0.1.0"
#endif

namespace engine {
namespace {

using ordered_json = nlohmann::ordered_json;

// Far beyond any chat answer; it only keeps a misbehaving server from filling
// the memory of a process that sits in the tray all day.
constexpr std::size_t kMaxResponseBytes = std::size_t{32} * 1024 * 1024;
constexpr const char* kTooLarge = "The response is larger than 32 MiB";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct Exchange {
  std::string status_line;
  std::string body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (bytes > kMaxResponseBytes - exchange->body.size()) {
    exchange->too_large = true;
    return 0;  // anything but `bytes` makes libcurl abort the transfer
  }
  exchange->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Keep the last status line: an interim "100 Continue" comes first.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    exchange->status_line.assign(line);
  }
  return bytes;
}

// A server may echo what it was sent; whatever path a description took, the
// key never leaves this file inside one. Real keys are long; masking a
// "key" of a few letters would only garble ordinary words in the message.
constexpr std::size_t kShortestMaskedKey = 8;

std::string without_key(std::string text, const std::string& key) {
  if (key.size() < kShortestMaskedKey) return text;
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos;) {
    text.replace(at, key.size(), "***");
    at += 3;
  }
  return text;
}

std::string transport_failure(CURLcode code, const char* detail) {
  std::string description = curl_easy_strerror(code);
  const std::string_view more(detail);
  if (!more.empty() && more != description) {
    description += ": ";
    description += more;
  }
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) {
    description.pop_back();
  }
  return description;
}

// Keys pasted into the settings often carry a line break; inside they would
// split the header, so those are refused instead of sent.
std::string header_safe_key(const std::string& key) {
  std::size_t begin = 0;
  std::size_t end = key.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(key[begin])) ++begin;
  while (end > begin && blank(key[end - 1])) --end;
  std::string trimmed = key.substr(begin, end - begin);
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      throw ChatError("The API key contains a line break or another control character.");
    }
  }
  return trimmed;
}

// A description travels on as a C string (what()), which a NUL would cut
// short, possibly to nothing.
std::string without_nuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found". The number comes from libcurl's
// reading of the status, the words from the line when it has any.
std::string status_line_text(long status, std::string_view status_line) {
  if (!status_line.starts_with("HTTP/")) return "HTTP " + std::to_string(status);
  std::string description = std::to_string(status);
  const std::size_t code = status_line.find(' ');
  const std::size_t reason = code == std::string_view::npos ? code : status_line.find(' ', code + 1);
  if (reason != std::string_view::npos) {
    const std::string words = trim_white_space(without_nuls(status_line.substr(reason + 1)));
    if (!words.empty()) description += " " + words;
  }
  return description;
}

// The message an OpenAI-shaped error body carries, or nothing.
std::string error_message(const ordered_json& document) {
  if (!document.is_object()) return {};
  const auto error = document.find("error");
  if (error == document.end()) return {};
  const ordered_json* message = nullptr;
  if (error->is_string()) {
    message = &*error;
  } else if (error->is_object()) {
    const auto inner = error->find("message");
    if (inner != error->end() && inner->is_string()) message = &*inner;
  }
  if (message == nullptr) return {};
  return trim_white_space(without_nuls(message->get_ref<const std::string&>()));
}

std::string interpret(long status, std::string_view status_line, std::string_view body) {
  const ordered_json document = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);

  if (status < 200 || status > 299) {
    const std::string message = error_message(document);
    if (!message.empty()) throw ChatError(std::to_string(status) + " " + message);
    throw ChatError(status_line_text(status, status_line));
  }

  if (document.is_discarded()) throw ChatError("The service's answer is not valid JSON.");
  const auto choices = document.is_object() ? document.find("choices") : document.end();
  if (choices == document.end() || !choices->is_array() || choices->empty()) {
    // Some gateways answer 200 with an error body; its text beats a guess.
    const std::string message = error_message(document);
    if (!message.empty()) throw ChatError(message);
    throw ChatError("The service's answer has no choices.");
  }
  const ordered_json& first = choices->front();
  const auto message = first.is_object() ? first.find("message") : first.end();
  if (message == first.end() || !message->is_object()) {
    throw ChatError("The service's first choice has no message content.");
  }
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) {
    throw ChatError("The service's first choice has no message content.");
  }
  return content->get<std::string>();
}

}  // namespace

ChatClient::ChatClient(std::string api_key, std::optional<std::string> base_url,
                       ChatClientOptions options)
    : api_key_(std::move(api_key)), options_(options) {
  std::string base = base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint_ = base + "/chat/completions";
}

std::string ChatClient::complete(std::string_view model, const std::vector<ChatMessage>& messages,
                                 double temperature) const {
  try {
    const std::string key = header_safe_key(api_key_);
    const std::string body = build_chat_request_body(model, messages, temperature);

    EasyHandle handle(curl_easy_init());
    if (!handle) throw ChatError("The HTTP transport could not be started.");
    CURL* const curl = handle.get();

    // An empty "Expect:" stops libcurl from waiting on "100 Continue"
    // before it sends a large clipboard.
    HeaderList headers;
    for (const std::string& line :
         {"Authorization: Bearer " + key, std::string("Content-Type: application/json"),
          std::string("Accept: application/json"), std::string("Expect:")}) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) throw ChatError("Out of memory while building the request.");
      if (!headers) headers.reset(grown);
    }

    Exchange exchange;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quillmint/" QUILLMINT_VERSION);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);

    const CURLcode code = curl_easy_perform(curl);
    if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED) throw ChatError(kTooLarge);
    if (code != CURLE_OK) throw ChatError(transport_failure(code, detail));

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return parse_chat_response(status, exchange.status_line, exchange.body);
  } catch (const ChatError& error) {
    throw ChatError(without_key(error.what(), api_key_));
  } catch (const std::bad_alloc&) {
    throw ChatError("Out of memory while talking to the service.");
  } catch (const std::exception&) {
    throw ChatError("The request could not be made.");
  }
}

std::string build_chat_request_body(std::string_view model,
                                    const std::vector<ChatMessage>& messages, double temperature) {
  ordered_json list = ordered_json::array();
  for (const ChatMessage& message : messages) {
    list.push_back({{"role", message.role}, {"content", message.content}});
  }
  ordered_json request = {{"model", std::string(model)}, {"messages", std::move(list)},
                          {"temperature", temperature}};
  // Clipboard text may be any bytes; a stray invalid byte becomes U+FFFD
  // rather than failing the whole run.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string parse_chat_response(long status, std::string_view status_line, std::string_view body) {
  try {
    return interpret(status, status_line, body);
  } catch (const ChatError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ChatError("Out of memory while reading the service's answer.");
  } catch (const std::exception&) {
    throw ChatError("The service's answer could not be read.");
  }
}

void init_chat_transport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace engine
