#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm_test {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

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

// Waits until `fd` is ready for `events` or the wake pipe fires.
bool wait_ready(int fd, short events, int wake_fd) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

bool send_all(int fd, std::string_view bytes, int wake_fd) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, wake_fd)) return false;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string render(const ScriptedResponse& response, bool keep_open) {
  if (response.raw) return *response.raw;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (response.send_content_length) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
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

HttpTestServer::HttpTestServer() {
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  close();
  if (wake_fds_[0] >= 0) ::close(wake_fds_[0]);
  if (wake_fds_[1] >= 0) ::close(wake_fds_[1]);
}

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

void HttpTestServer::close() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(wake_fds_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so nothing adds to the list any more.
  for (std::thread& connection : connections_) connection.join();
  connections_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpTestServer::accept_loop() {
  for (;;) {
    if (!wait_ready(listen_fd_, POLLIN, wake_fds_[0])) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ++accepted_;
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

bool HttpTestServer::read_request(int fd, RecordedRequest& request) {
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
        const std::size_t second = request_line.find(' ', first + 1);
        request.method = std::string(request_line.substr(0, first));
        request.target = std::string(request_line.substr(first + 1, second - first - 1));
        std::size_t content_length = 0;
        while (line_end != std::string_view::npos) {
          const std::size_t from = line_end + 2;
          line_end = head.find("\r\n", from);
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
    if (!wait_ready(fd, POLLIN, wake_fds_[0])) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    raw.append(buffer, static_cast<std::size_t>(got));
  }
}

ScriptedResponse HttpTestServer::next_response() {
  if (queued_.empty()) return default_response_;
  ScriptedResponse response = std::move(queued_.front());
  queued_.pop_front();
  return response;
}

void HttpTestServer::serve(int raw_fd) {
  const FileDescriptor fd(raw_fd);
  for (;;) {
    RecordedRequest request;
    if (!read_request(fd.get(), request)) return;

    ScriptedResponse response;
    bool keep_open = false;
    {
      std::unique_lock lock(mutex_);
      response = next_response();
      keep_open = keep_alive_ && response.send_content_length && !response.raw;
      // Taken with the request's arrival, so a release() by a test that has
      // seen this request is never missed.
      const std::uint64_t releases_seen = releases_;
      requests_.push_back(std::move(request));
      changed_.notify_all();

      if (response.never_answer) {
        changed_.wait(lock, [&] { return stopping_; });
        return;
      }
      if (response.hold) {
        changed_.wait(lock, [&] { return stopping_ || releases_ != releases_seen; });
      }
      if (response.delay.count() > 0) {
        changed_.wait_for(lock, response.delay, [&] { return stopping_; });
      }
      if (stopping_) return;
    }
    if (!send_all(fd.get(), render(response, keep_open), wake_fds_[0])) return;
    if (!keep_open) {
      ::shutdown(fd.get(), SHUT_WR);
      return;
    }
  }
}

}  // namespace qm_test
