// The request body and the answer are written and read here by hand rather
// than through the JSON library's document: a clipboard or an answer of a
// megabyte is most of its document's bytes, and the library takes it one byte
// at a time and keeps copies of every token. Measured (bench/json_bench,
// medians): a 1 MB answer of prose is read in 1.2 ms against 13 ms for a full
// parse, of code in 4.9 ms against 14 ms; its request is written in 1.1 ms
// against 10 ms for prose, about the same as the library for code. What they
// give is held to what the library reads and writes for the same bytes by the
// reference tests (test_chat_json) and the fuzz target (fuzz_response_parser).
#include "engine/chat_json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine/text.h"

namespace engine {
namespace {

using ordered_json = nlohmann::ordered_json;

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

}  // namespace engine
