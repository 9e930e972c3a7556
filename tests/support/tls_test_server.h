#pragma once
// A TLS listener on 127.0.0.1 with a self-signed certificate made at start:
// enough for a client to meet a certificate it must refuse. It completes the
// handshake if the client goes on, then closes.

#include <cstdint>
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
  void serve();

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  void* context_ = nullptr;  // SSL_CTX, kept out of this header
  std::thread thread_;
};

}  // namespace qm_test
