/*
 * Serves TLS handshakes on a loopback port from one background thread, one connection at a time.
 * The constructor makes the certificate, the wake pipe and the listener before it starts the
 * thread, so serve finds them ready. The destructor writes to the pipe to end the loop, and frees
 * what the thread used only after joining it.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace qm_test {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

SSL_CTX* self_signed_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("TLS key or certificate");
  // The field counts from zero, so 2 means an X.509 version 3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago, so a small clock difference doesn't matter, until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // The issuer is the certificate's own subject and the signature is made with its own key, which
  // is what makes it self-signed. Signing comes last because the signature covers the fields set
  // above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate(context, cert) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1) {
    throw std::runtime_error("TLS context");
  }
  // The context holds its own references to both, so these can be dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

}  // namespace

struct TlsTestServer::State {
  int listen_fd = -1;
  int wake_fds[2] = {-1, -1};
  SSL_CTX* context = nullptr;
};

TlsTestServer::TlsTestServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.context = self_signed_context();
  if (::pipe2(s.wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(s.listen_fd, 16) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
  // Started last: serve reads the listener, pipe and context without a lock, and they don't change
  // while it runs.
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  State& s = *state_;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(s.wake_fds[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(s.listen_fd);
  ::close(s.wake_fds[0]);
  ::close(s.wake_fds[1]);
  SSL_CTX_free(s.context);
}

std::string TlsTestServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsTestServer::serve() {
  const State& s = *state_;
  for (;;) {
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fds[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // Checked before accepting, so a server being destroyed takes no further connection.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The client gives up at the certificate; the handshake then ends with
    // its alert, which is all a test of refusal needs.
    SSL* tls = SSL_new(s.context);
    SSL_set_fd(tls, fd);
    // The accepted socket is blocking, so this one call runs the whole handshake. The closing
    // alert is sent only after a handshake that completed.
    if (SSL_accept(tls) == 1) SSL_shutdown(tls);
    // SSL_set_fd doesn't hand over the descriptor, so freeing the session leaves it open and it is
    // closed separately.
    SSL_free(tls);
    ::close(fd);
  }
}

}  // namespace qm_test
