/*
 * Answers HTTP requests over loopback with scripted responses, using one acceptor thread and one
 * thread per connection. A connection thread reads a request, takes its response and records the
 * request under one lock, then waits out any hold or delay and sends. The mutex guards the script,
 * the record and the counters, and one condition variable serves both the tests waiting for
 * requests and the connections waiting for release or stop. Stopping needs both the flag, for
 * waits on the condition variable, and the wake, for waits on sockets.
 */
#include "support/http_test_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace qm_test {
namespace {

// The four-iterator std::equal also compares lengths, so a prefix doesn't match. The casts keep
// bytes above 0x7F from reaching tolower as negative values, which is undefined.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view strip(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A raw answer goes out untouched, so none of the other fields or the keep-alive choice shape its
// bytes.
std::string render(const ScriptedResponse& response, bool keep_open) {
  if (response.raw) return *response.raw;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (response.send_content_length) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  // Either branch ends with the blank line that closes the head; without it the body would be read
  // as headers.
  out += keep_open ? "\r\n" : "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

}  // namespace

ScriptedResponse ScriptedResponse::json(std::string body, int status, std::string reason) {
  ScriptedResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// port_ is declared before listener_, so its initial 0 is in place before listen_loopback gets it.
// The thread starts in the body, once every member it uses exists.
HttpTestServer::HttpTestServer() : listener_(net::listen_loopback(port_)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() { close(); }

std::string HttpTestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::set_default_response(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  default_response_ = std::move(response);
}

void HttpTestServer::queue_response(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(response));
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts all requests since construction, not since this call, so a test waiting for a second one
// passes 2.
bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void HttpTestServer::set_keep_alive(bool keep_alive) {
  std::lock_guard lock(mutex_);
  keep_alive_ = keep_alive;
}

std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void HttpTestServer::release() {
  std::lock_guard lock(mutex_);
  ++releases_;
  changed_.notify_all();
}

// Only the first call does the work; later ones, such as the destructor's after an explicit close,
// return at the flag. The lock is dropped before the joins because connection threads need it to
// finish.
void HttpTestServer::close() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  wake_.signal();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so nothing adds to the list any more.
  for (std::thread& connection : connections_) connection.join();
  connections_.clear();
  // Reset only after the join, as the acceptor waits on this socket until it ends.
  listener_.reset();
}

void HttpTestServer::accept_loop() {
  for (;;) {
    if (!net::wait_ready(listener_, false, wake_)) return;
    net::Socket connection = net::accept_connection(listener_);
    if (!connection.valid()) continue;
    std::lock_guard lock(mutex_);
    ++accepted_;
    // The thread owns its socket, and the lambda is mutable so that it can move the socket on into
    // serve().
    connections_.emplace_back([this, c = std::move(connection)]() mutable { serve(std::move(c)); });
  }
}

// Gathers bytes until the head and the announced body are in; false means the peer closed or the
// server is stopping. For "GET / HTTP/1.1" and a blank line, head_end is 14 and wanted 18, so the
// body is empty.
bool HttpTestServer::read_request(const net::Socket& connection, RecordedRequest& request) {
  std::string& raw = request.raw;
  std::size_t head_end = std::string::npos;
  std::size_t wanted = std::string::npos;
  char buffer[64 * 1024];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = raw.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string_view head(raw.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const std::size_t first = request_line.find(' ');
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4.
        const std::size_t second = request_line.find(' ', first + 1);
        request.method = std::string(request_line.substr(0, first));
        request.target = std::string(request_line.substr(first + 1, second - first - 1));
        std::size_t content_length = 0;
        while (line_end != std::string_view::npos) {
          const std::size_t from = line_end + 2;
          line_end = head.find("\r\n", from);
          // On the last header line_end is npos; the huge length is cut to what remains, and the
          // loop then ends.
          const std::string_view line = head.substr(from, line_end - from);
          const std::size_t colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          std::string name(line.substr(0, colon));
          std::string value(strip(line.substr(colon + 1)));
          if (equal_ignoring_case(name, "Content-Length")) content_length = std::stoul(value);
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        wanted = head_end + 4 + content_length;
      }
    }
    if (wanted != std::string::npos && raw.size() >= wanted) {
      request.body = raw.substr(head_end + 4, wanted - head_end - 4);
      return true;
    }
    if (!net::wait_ready(connection, false, wake_)) return false;
    const net::IoResult got = net::receive_some(connection, buffer, sizeof buffer);
    if (got.status == net::Io::again) continue;
    if (got.status == net::Io::closed) return false;
    raw.append(buffer, got.bytes);
  }
}

// The caller holds mutex_; locking it here again would deadlock.
ScriptedResponse HttpTestServer::next_response() {
  if (queued_.empty()) return default_response_;
  ScriptedResponse response = std::move(queued_.front());
  queued_.pop_front();
  return response;
}

bool HttpTestServer::send_all(const net::Socket& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!net::wait_ready(connection, true, wake_)) return false;
    const net::IoResult sent = net::send_some(connection, bytes.data(), bytes.size());
    if (sent.status == net::Io::again) continue;
    if (sent.status == net::Io::closed) return false;
    // A send may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(sent.bytes);
  }
  return true;
}

void HttpTestServer::serve(net::Socket connection) {
  for (;;) {
    RecordedRequest request;
    if (!read_request(connection, request)) return;

    ScriptedResponse response;
    bool keep_open = false;
    {
      std::unique_lock lock(mutex_);
      response = next_response();
      // Without a Content-Length only the close marks the body's end, and a raw answer may lack
      // one too, so both close.
      keep_open = keep_alive_ && response.send_content_length && !response.raw;
      // Taken with the request's arrival, so a release() by a test that has
      // seen this request is never missed.
      const std::uint64_t releases_seen = releases_;
      requests_.push_back(std::move(request));
      changed_.notify_all();

      if (response.never_answer) {
        // Waiting gives up the mutex, so other connections, release() and close() carry on
        // meanwhile.
        changed_.wait(lock, [&] { return stopping_; });
        return;
      }
      if (response.hold) {
        // Compares with the count seen, so an earlier release() doesn't free this request: having
        // seen 2, it waits for 3.
        changed_.wait(lock, [&] { return stopping_ || releases_ != releases_seen; });
      }
      if (response.delay.count() > 0) {
        changed_.wait_for(lock, response.delay, [&] { return stopping_; });
      }
      if (stopping_) return;
    }
    // Sent with the mutex released, so a slow reader holds up neither the test nor other
    // connections.
    if (!send_all(connection, render(response, keep_open))) return;
    if (!keep_open) {
      net::shutdown_sending(connection);
      return;
    }
  }
}

}  // namespace qm_test
