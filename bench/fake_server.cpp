// A chat-completions stand-in for the benchmark: answers at once (or after a
// set delay) so that what is measured is the client, not the model.
//
//   fake_server PORT_FILE LOG_FILE
//
// Binds 127.0.0.1 on a free port and writes the port to PORT_FILE. One thread
// per connection: a blocking accept loop that hands each socket to its own
// thread keeps the path from last body byte to first answer byte free of any
// scheduling of ours.
//
// The answer is derived from a tag in the request ("QMB-<seq>-<size>:", or an
// earlier answer's "QMA-<seq>-<size>:"), so the probe knows byte for byte what
// must land on the clipboard:
//   "QMA-<seq>-<size>:" followed by capital letters up to <size> bytes in all.
//
// LOG_FILE gets one line per request:
//   seq headers_ns body_ns sent_ns in_flight_at_body request_bytes
// (CLOCK_MONOTONIC). Control: GET /control?delay=MS sets the wait before each
// answer; GET /stats gives the peaks since the last /stats?reset=1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<int> g_delay_ms{0};
std::atomic<int> g_conns{0}, g_max_conns{0};
std::atomic<int> g_in_flight{0}, g_max_in_flight{0};
std::atomic<long> g_requests{0};
std::mutex g_log_mutex;
FILE* g_log = nullptr;

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void raise_peak(std::atomic<int>& peak, int value) {
  int seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool send_response(int fd, int status, std::string_view body, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     (keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  // One buffer, one send: the client sees headers and body together.
  head.append(body);
  return send_all(fd, head.data(), head.size());
}

std::string header_value(std::string_view headers, std::string_view name) {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t eol = headers.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = headers.size();
    std::string_view line = headers.substr(pos, eol - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = eol + 2;
  }
  return {};
}

std::string answer_body(std::string_view request, long* seq_out) {
  long seq = -1, size = 0;
  // A press that comes after an earlier answer has landed sends that answer
  // (a burst does): it gets the same answer again.
  size_t at = request.find("QMB-");
  if (at == std::string_view::npos) at = request.find("QMA-");
  if (at != std::string_view::npos)
    std::sscanf(std::string(request.substr(at + 4, 40)).c_str(), "%ld-%ld:", &seq, &size);
  *seq_out = seq;
  std::string text = "QMA-" + std::to_string(seq) + "-" + std::to_string(size) + ":";
  const size_t want = static_cast<size_t>(std::max<long>(size, 0));
  text.reserve(std::max(want, text.size()));
  for (size_t i = text.size(); i < want; ++i) text += static_cast<char>('A' + i % 26);
  std::string body =
      R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")";
  body += text;
  body += R"("},"finish_reason":"stop"}]})";
  return body;
}

void serve(int fd) {
  raise_peak(g_max_conns, ++g_conns);
  std::string buf;
  buf.reserve(1 << 16);
  char chunk[1 << 16];
  for (;;) {
    // Headers.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(r));
      if (buf.size() > (1u << 20) && buf.find("\r\n\r\n") == std::string::npos) goto done;
    }
    {
      const long long t_headers = now_ns();
      std::string headers = buf.substr(0, head_end + 2);
      buf.erase(0, head_end + 4);
      const std::string request_line = headers.substr(0, headers.find("\r\n"));
      const size_t length = std::strtoul(header_value(headers, "Content-Length").c_str(), nullptr, 10);
      const bool keep_alive = header_value(headers, "Connection") != "close";
      if (header_value(headers, "Expect") == "100-continue" &&
          !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25))
        goto done;

      if (request_line.rfind("GET /control", 0) == 0) {
        size_t d = request_line.find("delay=");
        if (d != std::string::npos) g_delay_ms = std::atoi(request_line.c_str() + d + 6);
        if (!send_response(fd, 200, "{\"delay_ms\":" + std::to_string(g_delay_ms.load()) + "}", keep_alive))
          goto done;
        continue;
      }
      if (request_line.rfind("GET /stats", 0) == 0) {
        std::string s = "{\"max_conns\":" + std::to_string(g_max_conns.load()) +
                        ",\"in_flight\":" + std::to_string(g_in_flight.load()) +
                        ",\"max_in_flight\":" + std::to_string(g_max_in_flight.load()) +
                        ",\"requests\":" + std::to_string(g_requests.load()) + "}";
        if (request_line.find("reset=1") != std::string::npos) {
          g_max_conns = g_conns.load();
          g_max_in_flight = g_in_flight.load();
          g_requests = 0;
        }
        if (!send_response(fd, 200, s, keep_alive)) goto done;
        continue;
      }

      // Body.
      while (buf.size() < length) {
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(r));
      }
      const long long t_body = now_ns();
      std::string_view body(buf.data(), length);

      if (request_line.rfind("POST ", 0) != 0 ||
          request_line.find("/chat/completions") == std::string::npos) {
        buf.erase(0, length);
        if (!send_response(fd, 404, R"({"error":{"message":"not found"}})", keep_alive)) goto done;
        continue;
      }

      const int in_flight = ++g_in_flight;
      raise_peak(g_max_in_flight, in_flight);
      ++g_requests;
      long seq = -1;
      std::string answer = answer_body(body, &seq);
      buf.erase(0, length);
      if (int delay = g_delay_ms.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const long long t_sent = now_ns();
      const bool ok = send_response(fd, 200, answer, keep_alive);
      --g_in_flight;
      {
        std::lock_guard lock(g_log_mutex);
        std::fprintf(g_log, "%ld %lld %lld %lld %d %zu\n", seq, t_headers, t_body, t_sent, in_flight,
                     headers.size() + length);
        std::fflush(g_log);
      }
      if (!ok || !keep_alive) goto done;
    }
  }
done:
  ::close(fd);
  --g_conns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_server PORT_FILE LOG_FILE\n");
    return 2;
  }
  g_log = std::fopen(argv[2], "w");
  if (!g_log) {
    std::perror(argv[2]);
    return 1;
  }
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 512) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "%d\n", ntohs(addr.sin_port));
    std::fclose(f);
    std::rename(tmp.c_str(), argv[1]);
  }
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread(serve, fd).detach();
    } catch (...) {
      ::close(fd);
    }
  }
}
