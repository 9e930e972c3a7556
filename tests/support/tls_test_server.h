#pragma once
// A TLS listener on 127.0.0.1 with a self-signed certificate made at start:
// enough for a client to meet a certificate it must refuse. It completes the
// handshake if the client goes on, then closes. OpenSSL on Linux
// (tls_test_server.cpp), Schannel on Windows (tls_test_server_win32.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace qm_test {

class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string url() const;

 private:
  struct State;  // the system's sockets and TLS objects
  void serve();

  std::uint16_t port_ = 0;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qm_test
