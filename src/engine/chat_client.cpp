#include "engine/chat_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "engine/text.h"
#include "platform/host_address.h"
#include "platform/memory.h"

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
  CURL* curl = nullptr;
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
  if (exchange->body.empty()) {
    // A body of announced length is read into one buffer, not regrown.
    curl_off_t length = -1;
    if (curl_easy_getinfo(exchange->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::size_t>(length) <= kMaxResponseBytes) {
      exchange->body.reserve(static_cast<std::size_t>(length));
    }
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

// Where a request goes, as the user wrote it in the settings.
struct Target {
  std::string host;  // IPv6 literals keep their brackets
  std::string port;
};

Target target_of(const std::string& url) {
  Target target;
  CURLU* const parsed = curl_url();
  if (parsed == nullptr) return target;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) target.host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(parsed, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      target.port = part;
    }
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return target;
}

std::string without_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// "600 s", "0.3 s"
std::string seconds_text(long milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (const long rest = milliseconds % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// The system's words for a socket error, as a clause: "connection refused".
std::string os_reason(long os_errno) {
  if (os_errno == 0) return {};
  std::string reason = std::system_category().message(static_cast<int>(os_errno));
  while (!reason.empty() &&
         (reason.back() == '.' || reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// The activity log shows the first 50 characters of an entry, so the reason
// comes first and libcurl's general words for the code, if at all, last.
std::string transport_failure(CURLcode code, const char* detail_buffer, const Target& target, bool connected,
                              long os_errno, long total_timeout_ms) {
  const std::string detail = without_line_ends(detail_buffer);
  const std::string where = target.host + ":" + target.port;
  if (code == CURLE_OPERATION_TIMEDOUT && connected) {
    return "No answer within " + seconds_text(total_timeout_ms);
  }
  if (code == CURLE_COULDNT_CONNECT ||
      (code == CURLE_OPERATION_TIMEDOUT && !connected && !target.host.empty())) {
    std::string reason = code == CURLE_OPERATION_TIMEDOUT ? "timed out" : os_reason(os_errno);
    std::string description = "Could not connect to " + where;
    if (!reason.empty()) description += " (" + reason + ")";
    return description;
  }
  if (!detail.empty()) return detail;
  return curl_easy_strerror(code);
}

// Keys pasted into the settings often carry a line break; inside they would
// split the header, so those are refused instead of sent. So is a key with a
// character outside ASCII: a header carries no encoding, and servers echo
// such bytes back read as ISO-8859-1, as escapes or otherwise re-encoded, in
// forms no mask could all know. Real keys are ASCII.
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
    if (byte >= 0x80) throw ChatError("The API key has a character outside ASCII.");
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

// String literals at least this long (between the quotes) are decoded here
// rather than by the JSON library, whose lexer takes one byte at a time and
// keeps a copy of every token; a long answer's content is most of its body.
constexpr std::size_t kLongLiteralBytes = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
  if (text.size() - at < 4) return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Whether none of the 8 bytes at `p` is a quote, a backslash, a control
// character or part of a multi-byte character.
bool stand_for_themselves(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  if (v & kHighs) return false;
  // With every high bit clear, a byte is below n exactly when its high bit
  // is set in v - n.
  const auto any_below = [&](std::uint64_t x, std::uint64_t below) {
    return ((x - kOnes * below) & ~x & kHighs) != 0;
  };
  return !any_below(v, 0x20) && !any_below(v ^ (kOnes * '"'), 1) && !any_below(v ^ (kOnes * '\\'), 1);
}

// Decodes the string literal whose text begins at `at` (just past its opening
// quote) into `out`, accepting exactly what the JSON library accepts: no raw
// control characters, well-formed UTF-8, the JSON escapes, and surrogates only
// in pairs. Returns the offset just past the closing quote, or npos when the
// literal is not one the library takes.
std::size_t decode_string_literal(std::string_view text, std::size_t at, std::string& out) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = text.size();
  while (at < n) {
    std::size_t run = at;
    while (n - run >= 8 && stand_for_themselves(text.data() + run)) run += 8;
    while (run < n) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + at, run - at);
    at = run;
    if (at == n) return npos;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    if (c < 0x20) return npos;
    if (c >= 0x80) {
      const Utf8Unit unit = next_utf8_unit(text, at);
      if (unit.code_point == kNotUtf8) return npos;
      out.append(text.data() + at, unit.length);
      at += unit.length;
      continue;
    }
    if (n - at < 2) return npos;
    const char escape = text[at + 1];
    at += 2;
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long cp = hex4(text, at);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return npos;
        at += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (n - at < 2 || text[at] != '\\' || text[at + 1] != 'u') return npos;
          const long low = hex4(text, at + 2);
          if (low < 0xDC00 || low > 0xDFFF) return npos;
          at += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return npos;
    }
  }
  return npos;
}

// A body with its long string literals taken out: each is decoded here and
// left in the body as "", to be put back by its place among the document's
// strings (keys and values, in order), which is how the JSON library reports
// them. A literal the library would refuse is left in place, and so is
// everything after it, so the body is valid JSON exactly when the original is.
struct ShortenedBody {
  std::string text;
  struct Literal {
    std::size_t ordinal;  // among all the body's string literals
    std::string value;
  };
  std::vector<Literal> literals;
};

ShortenedBody shorten(std::string_view body) {
  ShortenedBody result;
  std::size_t copied = 0;
  std::size_t ordinal = 0;
  // Outside a literal, every quote opens one.
  for (std::size_t open = body.find('"'); open != std::string_view::npos; ++ordinal) {
    // A quote closes the literal unless an odd number of backslashes
    // stands right before it.
    std::size_t close = open;
    for (;;) {
      close = body.find('"', close + 1);
      if (close == std::string_view::npos) break;
      std::size_t backslashes = 0;
      while (body[close - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
    }
    if (close == std::string_view::npos) break;
    if (close - open - 1 >= kLongLiteralBytes) {
      std::string value;
      value.reserve(close - open - 1);
      if (decode_string_literal(body, open + 1, value) != close + 1) break;
      result.text.append(body.substr(copied, open - copied));
      result.text += "\"\"";
      copied = close + 1;
      result.literals.push_back({ordinal, std::move(value)});
    }
    open = body.find('"', close + 1);
  }
  result.text.append(body.substr(copied));
  return result;
}

// What a run needs of a response body, read in one pass without building the
// document. A member that occurs twice counts with its last value, as it
// would in a parsed document.
class ResponseReader final : public nlohmann::json_sax<ordered_json> {
 public:
  enum class Choices { kAbsent, kNotAList, kEmpty, kHasFirst };

  // Fills the fields below; false when the body is not valid JSON, and then
  // the fields say nothing.
  bool read(std::string_view body) {
    bool valid;
    if (body.size() >= kLongLiteralBytes) {
      long_literals_ = shorten(body);
      valid = ordered_json::sax_parse(std::string_view(long_literals_.text), this);
    } else {
      valid = ordered_json::sax_parse(body, this);
    }
    if (!valid) *this = ResponseReader();
    return valid;
  }

  Choices choices = Choices::kAbsent;
  bool has_content = false;  // the first choice's message content is a string
  std::string content;
  std::string error_message;  // "error" as a string, or "error"."message"

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    take_long_literal(value);
    switch (place()) {
      case Place::kContent:
        has_content = true;
        content = std::move(value);
        break;
      case Place::kError:
      case Place::kErrorMessage: error_message = std::move(value); break;
      default: begin_value(false); break;
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    take_long_literal(name);
    frames_.back().key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The members of interest, by where they sit in the document.
  enum class Place { kTop, kChoices, kFirstChoice, kMessage, kContent, kError, kErrorMessage, kOther };
  struct Frame {
    Place place;
    bool object;
    std::size_t index = 0;  // of the next element, in a list
    std::string key;        // of the next member, in an object
  };

  // Where the value that starts now sits.
  Place place() const {
    if (frames_.empty()) return Place::kTop;
    const Frame& parent = frames_.back();
    if (!parent.object) {
      return parent.place == Place::kChoices && parent.index == 0 ? Place::kFirstChoice : Place::kOther;
    }
    switch (parent.place) {
      case Place::kTop:
        if (parent.key == "choices") return Place::kChoices;
        if (parent.key == "error") return Place::kError;
        return Place::kOther;
      case Place::kFirstChoice: return parent.key == "message" ? Place::kMessage : Place::kOther;
      case Place::kMessage: return parent.key == "content" ? Place::kContent : Place::kOther;
      case Place::kError: return parent.key == "message" ? Place::kErrorMessage : Place::kOther;
      default: return Place::kOther;
    }
  }

  // A new value at its place replaces whatever an earlier one there said.
  // Returns the place the value's own members or elements are read at.
  Place begin_value(bool is_object_or_list, bool is_list = false) {
    const Place here = place();
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    switch (here) {
      case Place::kTop: return is_object_or_list && !is_list ? Place::kTop : Place::kOther;
      case Place::kChoices:
        choices = is_list ? Choices::kEmpty : Choices::kNotAList;
        has_content = false;
        content.clear();
        return is_list ? Place::kChoices : Place::kOther;
      case Place::kFirstChoice:
        choices = Choices::kHasFirst;
        return is_object_or_list && !is_list ? Place::kFirstChoice : Place::kOther;
      case Place::kMessage:
        has_content = false;
        content.clear();
        return is_object_or_list && !is_list ? Place::kMessage : Place::kOther;
      case Place::kContent:
        has_content = false;
        content.clear();
        return Place::kOther;
      case Place::kError:
        error_message.clear();
        return is_object_or_list && !is_list ? Place::kError : Place::kOther;
      case Place::kErrorMessage: error_message.clear(); return Place::kOther;
      case Place::kOther: return Place::kOther;
    }
    return Place::kOther;
  }

  // Puts back the value of a long literal taken out of the body.
  void take_long_literal(string_t& value) {
    const auto& literals = long_literals_.literals;
    if (next_literal_ < literals.size() && literals[next_literal_].ordinal == strings_seen_) {
      value = std::move(long_literals_.literals[next_literal_++].value);
    }
    ++strings_seen_;
  }

  bool scalar() {
    begin_value(false);
    return true;
  }
  bool open(bool object) {
    frames_.push_back(Frame{begin_value(true, !object), object, 0, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  ShortenedBody long_literals_;
  std::size_t strings_seen_ = 0;  // keys and string values reported so far
  std::size_t next_literal_ = 0;
};

std::string interpret(long status, std::string_view status_line, std::string_view body) {
  ResponseReader reader;
  const bool valid = reader.read(body);
  const std::string message = trim_white_space(without_nuls(reader.error_message));

  if (status < 200 || status > 299) {
    if (!message.empty()) throw ChatError(std::to_string(status) + " " + message);
    throw ChatError(status_line_text(status, status_line));
  }

  if (!valid) throw ChatError("The service's answer is not valid JSON.");
  if (reader.choices != ResponseReader::Choices::kHasFirst) {
    // Some gateways answer 200 with an error body; its text beats a guess.
    if (!message.empty()) throw ChatError(message);
    throw ChatError("The service's answer has no choices.");
  }
  if (!reader.has_content) throw ChatError("The service's first choice has no message content.");
  return std::move(reader.content);
}

// Answers past this size leave enough free memory behind to be worth handing
// back once the run is done with them.
constexpr std::size_t kLargeAnswerBytes = std::size_t{1} * 1024 * 1024;

// Hands the allocator's free memory back when a run that read a large answer
// ends, whichever way it ends. Declared before the answer's buffers, so it
// runs after they are freed.
class ReleaseAfterLargeAnswer {
 public:
  ReleaseAfterLargeAnswer() = default;
  ReleaseAfterLargeAnswer(const ReleaseAfterLargeAnswer&) = delete;
  ReleaseAfterLargeAnswer& operator=(const ReleaseAfterLargeAnswer&) = delete;
  ~ReleaseAfterLargeAnswer() {
    if (bytes >= kLargeAnswerBytes) platform::release_free_memory();
  }
  std::size_t bytes = 0;
};

}  // namespace

// The open connections of one client, shared by the requests of all its
// runs. libcurl asks for the lock of each kind of shared data by itself.
class ConnectionCache {
 public:
  ConnectionCache() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ConnectionCache() {
    // Every request that used the share has ended: each holds the client.
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // Nothing when the share could not be made: requests then open their own.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionCache*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionCache*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

ChatClient::ChatClient(std::string api_key, std::optional<std::string> base_url, ChatClientOptions options)
    : api_key_(std::move(api_key)), options_(options), connections_(std::make_shared<ConnectionCache>()) {
  // Here rather than at process start: the first client is built once the
  // window is on screen, and before any run can use it.
  init_chat_transport();
  std::string base = base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint_ = base + "/chat/completions";
}

std::string ChatClient::without_key(std::string text) const {
  return mask_api_key(std::move(text), api_key_);
}

std::string ChatClient::complete(std::string_view model, const std::vector<ChatMessage>& messages,
                                 double temperature) const {
  try {
    ReleaseAfterLargeAnswer release;
    const std::string key = header_safe_key(api_key_);
    const std::string body = build_chat_request_body(model, messages, temperature);
    const Target target = target_of(endpoint_);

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
    exchange.curl = curl;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (connections_ && connections_->get()) {
      curl_easy_setopt(curl, CURLOPT_SHARE, connections_->get());
      // Enough idle connections for presses that overlap; libcurl's five
      // would close some after every burst.
      curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 16L);
    }
    // The proxy variables of the environment apply to remote providers, as
    // users behind a proxy expect. A server on this machine is reached
    // directly whatever they say: a proxy would only see the key.
    if (is_loopback_host(target.host)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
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
    release.bytes = exchange.body.capacity();
    if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED) throw ChatError(kTooLarge);
    if (code != CURLE_OK) {
      curl_off_t connected_after = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_after);
      long os_errno = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
      throw ChatError(
          transport_failure(code, detail, target, connected_after > 0, os_errno, options_.total_timeout_ms));
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return parse_chat_response(status, exchange.status_line, exchange.body);
  } catch (const ChatError& error) {
    throw ChatError(without_key(error.what()));
  } catch (const std::bad_alloc&) {
    throw ChatError("Out of memory while talking to the service.");
  } catch (const std::exception&) {
    throw ChatError("The request could not be made.");
  }
}

namespace {

// Bytes a JSON string can't hold as they are: the controls, the quote, the
// backslash, and every byte of a multi-byte sequence (checked as UTF-8).
constexpr std::array<bool, 256> kNeedsLook = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  for (int b = 0x80; b < 0x100; ++b) table[b] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// Appends `text` as a JSON string, as the JSON library writes it without
// ASCII escaping. False, with `out` in any state, when `text` is not valid
// UTF-8: the library then decides what the stray bytes become.
bool append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t at = 0; at < text.size();) {
    while (text.size() - at >= 8 && stand_for_themselves(text.data() + at)) at += 8;
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!kNeedsLook[byte]) {
      ++at;
      continue;
    }
    if (byte >= 0x80) {
      const Utf8Unit unit = next_utf8_unit(text, at);
      if (unit.code_point == kNotUtf8) return false;
      at += unit.length;
      continue;
    }
    out.append(text.data() + plain, at - plain);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    plain = ++at;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
  return true;
}

}  // namespace

std::string build_chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                    double temperature) {
  // Written straight into one buffer: a clipboard of a megabyte is then
  // copied once, not into a document and out again.
  std::size_t size = model.size() + 64;
  for (const ChatMessage& message : messages) size += message.role.size() + message.content.size() + 32;
  std::string body;
  body.reserve(size + size / 8);
  bool valid = true;
  body += "{\"model\":";
  valid = valid && append_json_string(body, model);
  body += ",\"messages\":[";
  for (std::size_t i = 0; valid && i < messages.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"role\":";
    valid = append_json_string(body, messages[i].role);
    body += ",\"content\":";
    valid = valid && append_json_string(body, messages[i].content);
    body += '}';
  }
  if (valid) {
    body += "],\"temperature\":";
    body += ordered_json(temperature).dump();
    body += '}';
    return body;
  }

  ordered_json list = ordered_json::array();
  for (const ChatMessage& message : messages) {
    list.push_back({{"role", message.role}, {"content", message.content}});
  }
  ordered_json request = {
      {"model", std::string(model)}, {"messages", std::move(list)}, {"temperature", temperature}};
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

std::string mask_api_key(std::string text, std::string_view stored_key) {
  if (stored_key.empty()) return text;
  // The key as stored, as sent (trimmed for the header) and trimmed of any
  // white space; longest first, so a form inside another is not left over.
  std::vector<std::string> forms{std::string(stored_key)};
  try {
    forms.push_back(header_safe_key(std::string(stored_key)));
  } catch (const ChatError&) {
  }
  forms.push_back(trim_white_space(stored_key));
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::erase_if(forms, [](const std::string& form) { return form.empty(); });
  for (const std::string& form : forms) {
    for (std::size_t at = 0; (at = text.find(form, at)) != std::string::npos; at += 3) {
      text.replace(at, form.size(), "***");
    }
  }
  // A key that shares characters with the mask can re-form around it
  // ("a*" in "aa*"); such occurrences are cut out until none is left.
  for (bool found = true; found;) {
    found = false;
    for (const std::string& form : forms) {
      for (std::size_t at; (at = text.find(form)) != std::string::npos;) {
        text.erase(at, form.size());
        found = true;
      }
    }
  }
  return text;
}

bool is_loopback_host(std::string_view host) {
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.ends_with('.')) name.pop_back();  // a fully qualified "localhost."
  if (name == "localhost" || name.ends_with(".localhost")) return true;

  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  if (const std::size_t zone = name.find('%'); zone != std::string::npos) name.resize(zone);
  const std::optional<platform::NumericAddress> address = platform::numeric_address(name);
  if (!address) return false;
  const auto& b = address->bytes;
  const auto zeros = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                       b.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t byte) { return byte == 0; });
  };
  // 127.0.0.0/8, and the unspecified address, which a connection takes for
  // this machine.
  const auto v4_here = [&](std::size_t at) { return b[at] == 127 || zeros(at, at + 4); };
  if (!address->v6) return v4_here(0);
  if (zeros(0, 15)) return b[15] == 1 || b[15] == 0;                     // ::1, ::
  return zeros(0, 10) && b[10] == 0xff && b[11] == 0xff && v4_here(12);  // ::ffff:127.x.y.z, ::ffff:0.0.0.0
}

void init_chat_transport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace engine
