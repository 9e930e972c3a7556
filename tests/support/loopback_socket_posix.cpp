/*
 * Wraps plain descriptors, with poll for the waits. A server gets its listener from
 * listen_loopback, blocks in wait_ready, then accepts, receives or sends, and goes back to the
 * wait on Io::again. Setup failures throw with errno; a failed receive or send comes back as
 * Io::closed. Wake is a pipe whose byte nobody here reads, so one signal ends the current wait and
 * the later ones too.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/loopback_socket.h"

namespace qm_test::net {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int fd(const Socket& socket) { return static_cast<int>(socket.handle()); }

}  // namespace

void Socket::reset() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Socket listen_loopback(std::uint16_t& port) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd(listener), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd(listener), 64) != 0) fail("listen");
  // The port was left zero for bind, so the kernel picked a free one; it is read back here in
  // network byte order.
  socklen_t length = sizeof address;
  if (::getsockname(fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port = ntohs(address.sin_port);
  return listener;
}

Socket accept_connection(const Socket& listener) {
  // A failed accept4 returns -1, which is kNone, so the result is simply an invalid socket. Linux
  // doesn't pass the listener's non-blocking mode on, hence the flags.
  return Socket(::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

Wake::Wake() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  watched_ = Socket(fds[0]);
  signaller_ = Socket(fds[1]);
}

void Wake::signal() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(fd(signaller_), &byte, 1);
}

bool wait_ready(const Socket& socket, bool for_writing, const Wake& wake) {
  pollfd fds[2] = {{fd(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0},
                   {fd(wake.watched()), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake is tested first, so it wins when both are ready. Errors and hang-ups also set
    // revents and count as ready; the next receive or send reports them.
    if (ready < 0 || fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

IoResult receive_some(const Socket& socket, char* buffer, std::size_t size) {
  const ssize_t got = ::recv(fd(socket), buffer, size, 0);
  if (got > 0) return {Io::done, static_cast<std::size_t>(got)};
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {Io::again};
  return {Io::closed};
}

IoResult send_some(const Socket& socket, const char* bytes, std::size_t size) {
  // A peer that has gone must not end the test with SIGPIPE.
  const ssize_t sent = ::send(fd(socket), bytes, size, MSG_NOSIGNAL);
  if (sent > 0) return {Io::done, static_cast<std::size_t>(sent)};
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {Io::again};
  return {Io::closed};
}

void shutdown_sending(const Socket& socket) { ::shutdown(fd(socket), SHUT_WR); }

}  // namespace qm_test::net
