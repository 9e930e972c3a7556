#pragma once
// The few socket operations the loopback test servers need, the same on
// every system: POSIX sockets (loopback_socket_posix.cpp) or Winsock
// (loopback_socket_win32.cpp), CMake builds one. Every socket is
// non-blocking; a wait returns when its socket is ready or when the
// server's Wake is signalled from another thread.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qm_test::net {

// A socket of the system's (a descriptor, a SOCKET), closed with its owner.
class Socket {
 public:
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  Socket() = default;
  explicit Socket(Handle handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  ~Socket() { reset(); }

  bool valid() const { return handle_ != kNone; }
  Handle handle() const { return handle_; }
  void reset();

 private:
  Handle handle_ = kNone;
};

// Listens on 127.0.0.1 at an ephemeral port, which it stores in `port`.
// Throws std::system_error.
Socket listen_loopback(std::uint16_t& port);

// A connection waiting on `listener`; an invalid socket when there is none.
Socket accept_connection(const Socket& listener);

// Wakes every wait that watches it, from any thread, for good.
class Wake {
 public:
  Wake();
  void signal();
  const Socket& watched() const { return watched_; }

 private:
  Socket watched_;
  Socket signaller_;
};

// Blocks until `socket` can be read (or written, with `for_writing`):
// true then, false when the wake came first or the wait failed.
bool wait_ready(const Socket& socket, bool for_writing, const Wake& wake);

// What one receive or send did: a count of bytes, or the connection's end.
enum class Io { done, again, closed };
struct IoResult {
  Io status;
  std::size_t bytes = 0;
};
IoResult receive_some(const Socket& socket, char* buffer, std::size_t size);
IoResult send_some(const Socket& socket, const char* bytes, std::size_t size);

// No more bytes from this side: the peer reads the end of the stream.
void shutdown_sending(const Socket& socket);

}  // namespace qm_test::net
