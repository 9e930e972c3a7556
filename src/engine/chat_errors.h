#pragma once
// The words a failed chat request is reported in. The activity log shows the
// first 50 characters of an entry, so each description puts what the user
// can act on first.

#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

// A failed request, with a description a user can act on (never the key).
class ChatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transfer that ended before an answer came, as the transport saw it.
struct TransportFailure {
  enum class Kind { timed_out, could_not_connect, other };
  Kind kind = Kind::other;
  bool connected = false;  // a connection was made before it failed
  long os_errno = 0;       // the socket's error, 0 when there was none
  std::string host;        // as in the URL; IPv6 literals keep their brackets
  std::string port;
  std::string detail;   // the transport's own sentence for this failure, if any
  std::string general;  // the transport's words for the kind of failure
};

// "No answer within 600 s", "Could not connect to 127.0.0.1:9 (connection
// refused)", else the transport's own words.
std::string describe_transport_failure(const TransportFailure& failure, long total_timeout_ms);

// "HTTP/1.1 404 Not Found" -> "404 Not Found". The number comes from the
// transport's reading of the status, the words from the line when it has any.
std::string status_line_text(long status, std::string_view status_line);

// A description travels on as a C string (what()), which a NUL would cut
// short, possibly to nothing.
std::string without_nuls(std::string_view text);

}  // namespace engine
