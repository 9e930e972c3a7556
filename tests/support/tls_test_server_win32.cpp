// The TLS listener on Schannel: a self-signed certificate made at start over
// a key container of its own (deleted at the end), the handshake driven by
// AcceptSecurityContext over the loopback socket seam.
#include "support/tls_test_server.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <wincrypt.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "support/loopback_socket.h"

namespace qm_test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("TLS test server: " + what + " failed (error " + std::to_string(GetLastError()) +
                           ")");
}

}  // namespace

// Holds the certificate with its key container, the Schannel credentials, the listener and the
// wake. The constructor builds them in the order they depend on each other: container, key,
// certificate, credentials. The server's thread then calls handshake for each connection, and the
// destructor must run only after that thread has ended.
struct TlsTestServer::State {
  std::wstring container;
  HCRYPTPROV provider = 0;
  PCCERT_CONTEXT certificate = nullptr;
  CredHandle credentials{};
  bool have_credentials = false;
  net::Socket listener;
  net::Wake wake;

  State() {
    static std::atomic<unsigned> counter{0};
    // The process id and a counter keep names apart between processes and between servers in one
    // process, as in quillmint-test-4242-0 and then quillmint-test-4242-1. CRYPT_NEWKEYSET fails
    // if the container already exists.
    container =
        L"quillmint-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    if (!CryptAcquireContextW(&provider, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_NEWKEYSET))
      fail("CryptAcquireContext");
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length: 2048 << 16 is 0x08000000, and with
    // CRYPT_EXPORTABLE (1) the value is 0x08000001.
    if (!CryptGenKey(provider, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key)) fail("CryptGenKey");
    // Drops only the handle; the key pair stays in the container.
    CryptDestroyKey(key);

    BYTE name[256];
    // Goes in as the buffer's capacity and comes out as the length of the encoded name, which the
    // blob below uses.
    DWORD name_size = sizeof name;
    if (!CertStrToNameW(X509_ASN_ENCODING, L"CN=127.0.0.1", CERT_X500_NAME_STR, nullptr, name, &name_size,
                        nullptr))
      fail("CertStrToName");
    CERT_NAME_BLOB subject{name_size, name};
    // Ties the certificate to the container, so that Schannel can find the private key from the
    // certificate alone.
    CRYPT_KEY_PROV_INFO key_info{};
    key_info.pwszContainerName = container.data();
    key_info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
    key_info.dwProvType = PROV_RSA_AES;
    key_info.dwKeySpec = AT_KEYEXCHANGE;
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char*>(szOID_RSA_SHA256RSA), {0, nullptr}};
    certificate = CertCreateSelfSignCertificate(provider, &subject, 0, &key_info, &signature, nullptr,
                                                nullptr, nullptr);
    if (!certificate) fail("CertCreateSelfSignCertificate");

    SCHANNEL_CRED schannel{};
    schannel.dwVersion = SCHANNEL_CRED_VERSION;
    schannel.cCreds = 1;
    schannel.paCred = &certificate;
    const SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND, nullptr,
                                  &schannel, nullptr, nullptr, &credentials, nullptr);
    if (status != SEC_E_OK) {
      // This call returns its error instead of setting the last error, which is where fail looks.
      SetLastError(static_cast<DWORD>(status));
      fail("AcquireCredentialsHandle");
    }
    have_credentials = true;
  }

  ~State() {
    // Released in reverse order of making. The container is deleted last, after its provider
    // handle is released; deletion yields no usable handle, so `gone` needs no release.
    if (have_credentials) FreeCredentialsHandle(&credentials);
    if (certificate) CertFreeCertificateContext(certificate);
    if (provider) CryptReleaseContext(provider, 0);
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  }

  // Sends all the bytes, or returns false if the wake or the connection's end comes first. A send
  // may take only part: of 1500 bytes it may take 1000, and the loop goes on with 500. Io::again
  // carries zero bytes, so it just leads to another wait.
  bool send_all(const net::Socket& connection, const char* bytes, std::size_t size) {
    while (size > 0) {
      if (!net::wait_ready(connection, true, wake)) return false;
      const net::IoResult sent = net::send_some(connection, bytes, size);
      if (sent.status == net::Io::closed) return false;
      bytes += sent.bytes;
      size -= sent.bytes;
    }
    return true;
  }

  // Runs the server's side of one handshake until it completes or the
  // client gives up (as it should, at the certificate).
  void handshake(const net::Socket& connection) {
    CtxtHandle context{};
    bool have_context = false;
    // Received bytes that Schannel has not consumed yet; a TLS message may arrive in several
    // pieces.
    std::string in;
    bool need_more = true;
    char buffer[16 * 1024];
    for (;;) {
      if (need_more) {
        if (!net::wait_ready(connection, false, wake)) break;
        const net::IoResult got = net::receive_some(connection, buffer, sizeof buffer);
        if (got.status == net::Io::closed) break;
        in.append(buffer, got.bytes);
        if (got.status == net::Io::again) continue;
      }
      // Rebuilt each round, since `in` may have moved and Schannel changes the buffers: it marks
      // the empty second one SECBUFFER_EXTRA when bytes are left over.
      SecBuffer input[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input_description{SECBUFFER_VERSION, 2, input};
      SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc output_description{SECBUFFER_VERSION, 1, &output};
      unsigned long attributes = 0;
      const SECURITY_STATUS status =
          AcceptSecurityContext(&credentials, have_context ? &context : nullptr, &input_description,
                                ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_CONFIDENTIALITY, 0,
                                &context, &output_description, &attributes, nullptr);
      // Nothing was consumed, so `in` is kept and the next receive adds to it.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        need_more = true;
        continue;
      }
      // From here on later calls must pass this context, and it must be deleted at the end.
      if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) have_context = true;
      bool sent = true;
      // Sent before the status is judged, because the call that completes the handshake can also
      // produce a last token for the client.
      if (output.pvBuffer) {
        sent = send_all(connection, static_cast<const char*>(output.pvBuffer), output.cbBuffer);
        FreeContextBuffer(output.pvBuffer);
      }
      if (!sent || status != SEC_I_CONTINUE_NEEDED) break;
      if (input[1].BufferType == SECBUFFER_EXTRA) {
        // The leftover bytes are at the end of `in`. With 600 bytes given and 100 extra, the first
        // 500 are erased and the 100 go into the next call without waiting for the socket.
        in.erase(0, in.size() - input[1].cbBuffer);
      } else {
        in.clear();
      }
      need_more = in.empty();
    }
    if (have_context) DeleteSecurityContext(&context);
  }
};

TlsTestServer::TlsTestServer() : state_(std::make_unique<State>()) {
  state_->listener = net::listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  // The thread may be waiting for a connection or inside a handshake; both waits watch this wake.
  // Joining before the members go keeps the state alive for as long as the thread uses it.
  state_->wake.signal();
  if (thread_.joinable()) thread_.join();
}

std::string TlsTestServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsTestServer::serve() {
  for (;;) {
    if (!net::wait_ready(state_->listener, false, state_->wake)) return;
    net::Socket connection = net::accept_connection(state_->listener);
    // Invalid when the waiting client has already gone; the loop then waits for the next one.
    if (connection.valid()) state_->handshake(connection);
  }
}

}  // namespace qm_test
