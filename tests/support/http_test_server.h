#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer over
// loopback: it records every request byte for byte and answers each with a
// scripted response. One request per connection, and every answer closes it,
// unless keep-alive is switched on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_socket.h"

namespace qm_test {

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Without it the end of the body is marked only by closing the connection.
  bool send_content_length = true;
  // Sent instead of everything above when set, for malformed answers.
  std::optional<std::string> raw;
  // Wait this long after the request has arrived, then answer.
  std::chrono::milliseconds delay{0};
  // Keep the connection open and silent until release() or the server stops.
  bool hold = false;
  // Keep the connection open and silent until the server stops.
  bool never_answer = false;

  static ScriptedResponse json(std::string body, int status = 200, std::string reason = "OK");
};

struct RecordedRequest {
  std::string raw;  // the request line, headers and body exactly as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpTestServer {
 public:
  // Listens on an ephemeral port of 127.0.0.1 at once.
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // The answer to every request that finds no queued one.
  void set_default_response(ScriptedResponse response);
  // Answers the next request, ahead of the default; queued answers go in order.
  void queue_response(ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  // Blocks until `count` requests have been received; false if `limit` passed
  // first. The limit is a guard against a hung test, not a measurement.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // With it, answers that carry a Content-Length leave their connection open
  // for the next request.
  void set_keep_alive(bool keep_alive);
  // Connections accepted so far.
  std::size_t connections() const;

  // Lets every held connection answer.
  void release();

  // Stops listening and drops every connection; the port then refuses.
  void close();

 private:
  void accept_loop();
  void serve(net::Socket connection);
  bool read_request(const net::Socket& connection, RecordedRequest& request);
  bool send_all(const net::Socket& connection, std::string_view bytes);
  ScriptedResponse next_response();

  std::uint16_t port_ = 0;
  net::Socket listener_;
  net::Wake wake_;  // signalled once to stop every blocked wait

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool keep_alive_ = false;
  std::size_t accepted_ = 0;
  std::uint64_t releases_ = 0;
  ScriptedResponse default_response_;
  std::deque<ScriptedResponse> queued_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace qm_test
