/*
 * Builds short failure descriptions from what the transport reported, as plain string work with no
 * shared state. A transport failure becomes a timeout sentence, a connection sentence with its
 * reason, or the transport's own words, tried in that order. An HTTP status becomes its number
 * followed by the server's words, if there are any.
 */
#include "engine/chat_errors.h"

#include <system_error>

#include "engine/text.h"

namespace engine {
namespace {

std::string without_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// "600 s", "0.3 s"
std::string seconds_text(long milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (const long rest = milliseconds % 1000; rest != 0) {
    // Adding 1000 keeps leading zeros: 1050 ms leaves 50, "1050" is cut to "050" and trimmed to
    // "05", giving "1.05 s". The rest is not 0, so the trimming stops at a digit.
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
  // Lowers a capital first letter to fit mid-sentence, unless a second capital follows, as in an
  // acronym.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace

// The reason comes first and the transport's general words for the failure,
// if at all, last.
std::string describe_transport_failure(const TransportFailure& failure, long total_timeout_ms) {
  using Kind = TransportFailure::Kind;
  const std::string detail = without_line_ends(failure.detail);
  const std::string where = failure.host + ":" + failure.port;
  if (failure.kind == Kind::timed_out && failure.connected) {
    return "No answer within " + seconds_text(total_timeout_ms);
  }
  // A timeout before any connection counts as a failure to connect, but only with a host to name;
  // without one it falls through to the transport's words.
  if (failure.kind == Kind::could_not_connect ||
      (failure.kind == Kind::timed_out && !failure.connected && !failure.host.empty())) {
    // With no socket error the reason is empty, and the parentheses are left out.
    std::string reason = failure.kind == Kind::timed_out ? "timed out" : os_reason(failure.os_errno);
    std::string description = "Could not connect to " + where;
    if (!reason.empty()) description += " (" + reason + ")";
    return description;
  }
  if (!detail.empty()) return detail;
  return failure.general;
}

std::string without_nuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

std::string status_line_text(long status, std::string_view status_line) {
  if (!status_line.starts_with("HTTP/")) return "HTTP " + std::to_string(status);
  std::string description = std::to_string(status);
  const std::size_t code = status_line.find(' ');
  // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the words start at 13. A line
  // without a second space yields the number alone.
  const std::size_t reason = code == std::string_view::npos ? code : status_line.find(' ', code + 1);
  if (reason != std::string_view::npos) {
    const std::string words = trim_white_space(without_nuls(status_line.substr(reason + 1)));
    if (!words.empty()) description += " " + words;
  }
  return description;
}

}  // namespace engine
