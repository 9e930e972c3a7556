/*
 * Gives the loopback socket operations on Winsock, with WSAPoll for the waits. Sockets made here
 * go through new_socket, which starts Winsock first and sets non-blocking mode, so a call that
 * can't proceed reports WSAEWOULDBLOCK and becomes Io::again. Errors are read from
 * WSAGetLastError, as Winsock doesn't report them in errno. The wake's datagram is left unread, so
 * its socket stays readable and later waits end at once as well.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "support/loopback_socket.h"

namespace qm_test::net {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

SOCKET sock(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

void start_winsock() {
  // If WSAStartup fails, the exception leaves the flag unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}

Socket new_socket(int type, int protocol) {
  start_winsock();
  // Not inherited by programs the test starts.
  Socket socket(static_cast<Socket::Handle>(
      WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!socket.valid()) fail("socket");
  u_long non_blocking = 1;
  if (ioctlsocket(sock(socket), FIONBIO, &non_blocking) != 0) fail("ioctlsocket");
  return socket;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Needed after a bind to port 0, where the system chooses the port and only getsockname can tell
// which.
std::uint16_t bound_port(const Socket& socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(sock(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  return ntohs(address.sin_port);
}

}  // namespace

// Lets the results of WSASocketW and accept go into a Socket unchecked: INVALID_SOCKET has all
// bits set, which as a signed handle is -1, so valid() reports the failure.
static_assert(static_cast<Socket::Handle>(INVALID_SOCKET) == Socket::kNone);

void Socket::reset() {
  if (handle_ != kNone) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

Socket listen_loopback(std::uint16_t& port) {
  Socket listener = new_socket(SOCK_STREAM, IPPROTO_TCP);
  // No other socket may take the port from under us (Windows' SO_REUSEADDR
  // would let it).
  BOOL exclusive = TRUE;
  setsockopt(sock(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in address = loopback(0);
  if (bind(sock(listener), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(sock(listener), 64) != 0) fail("listen");
  port = bound_port(listener);
  return listener;
}

Socket accept_connection(const Socket& listener) {
  Socket connection(static_cast<Socket::Handle>(accept(sock(listener), nullptr, nullptr)));
  if (!connection.valid()) return connection;
  // Accepted sockets take the listener's mode; said again to be sure.
  u_long non_blocking = 1;
  ioctlsocket(sock(connection), FIONBIO, &non_blocking);
  return connection;
}

// Winsock can't poll a pipe: the wake is a datagram a loopback UDP socket
// sends to itself.
Wake::Wake() : watched_(new_socket(SOCK_DGRAM, IPPROTO_UDP)) {
  sockaddr_in address = loopback(0);
  if (bind(sock(watched_), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  // The socket is bound first because its own port must be known before it can connect to itself.
  // Once connected, it takes datagrams only from that address, so another sender can't set off the
  // wake.
  address.sin_port = htons(bound_port(watched_));
  if (connect(sock(watched_), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
}

void Wake::signal() {
  const char byte = 0;
  send(sock(watched_), &byte, 1, 0);
}

bool wait_ready(const Socket& socket, bool for_writing, const Wake& wake) {
  WSAPOLLFD fds[2] = {{sock(socket), static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0},
                      {sock(wake.watched()), POLLRDNORM, 0}};
  const int ready = WSAPoll(fds, 2, -1);
  // The wake has priority over a ready socket. A hang-up or error on the socket also gives true,
  // and the receive or send that follows finds out which.
  if (ready < 0 || fds[1].revents != 0) return false;
  return fds[0].revents != 0;
}

IoResult receive_some(const Socket& socket, char* buffer, std::size_t size) {
  // Winsock takes the length as an int, so a request is capped at 1 << 30 (1073741824) bytes,
  // below the int limit of 2147483647. A larger buffer is just filled in part, and the count
  // returned says how far.
  const int got = recv(sock(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (got > 0) return {Io::done, static_cast<std::size_t>(got)};
  if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return {Io::again};
  return {Io::closed};
}

IoResult send_some(const Socket& socket, const char* bytes, std::size_t size) {
  // Capped as in receive_some; the caller sends the rest, going by the count returned.
  const int sent = send(sock(socket), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (sent > 0) return {Io::done, static_cast<std::size_t>(sent)};
  if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return {Io::again};
  return {Io::closed};
}

void shutdown_sending(const Socket& socket) { shutdown(sock(socket), SD_SEND); }

}  // namespace qm_test::net
