#pragma once
// Test support: a blocking TLS client over loopback made with OpenSSL, with time-outs on the
// socket so a broken server fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

namespace marlquist::testing_support {

struct TlsClientOptions {
  int min_version = 0;  // OpenSSL's TLS1_x_VERSION; 0: the library's own
  int max_version = 0;
  std::string ciphers;   // TLS 1.2 suites in OpenSSL's notation; empty: the library's
  std::string ca_pem;    // verify the server (as "localhost") against this CA; empty: no check
  std::string cert_pem;  // a client certificate to show, with its key
  std::string key_pem;
  int rcvbuf = 0;  // some KiB keep the kernel from buffering a large answer that is not read
  SSL_SESSION* session = nullptr;  // offered for resumption; the caller keeps its reference
};

// A loopback TCP socket with 5 s time-outs, or -1.
inline int ConnectLoopback(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TlsClient {
 public:
  TlsClient(int port, const TlsClientOptions& o) {
    // A server that closes first must fail the write, not end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.min_version != 0) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (!o.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, o.ciphers.c_str());
    if (!o.ca_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size()));
      X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      BIO_free(bio);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.cert_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(o.cert_pem.data(), static_cast<int>(o.cert_pem.size()));
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      bio = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    fd_ = ConnectLoopback(port, o.rcvbuf);
    ssl_ = SSL_new(ctx_);
    if (!o.ca_pem.empty()) SSL_set1_host(ssl_, "localhost");
    SSL_set_fd(ssl_, fd_);
    if (o.session != nullptr) SSL_set_session(ssl_, o.session);
    handshaken_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshaken() const { return handshaken_; }
  bool resumed() const { return SSL_session_reused(ssl_) == 1; }
  // A copy of the session for a later resumption (with TLS 1.3 only once an answer was read),
  // which the caller frees with SSL_SESSION_free. A copy: closing this client without the
  // closing alert marks its own session as not resumable.
  SSL_SESSION* TakeSession() const { return SSL_SESSION_dup(SSL_get0_session(ssl_)); }
  int version() const { return SSL_version(ssl_); }
  std::string cipher() const { return SSL_get_cipher_name(ssl_); }
  std::string PeerCommonName() const {
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (peer == nullptr) return {};
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    return cn;
  }

  bool Send(std::string_view data) {
    size_t written = 0;
    bool ok = handshaken_ && SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
    ERR_clear_error();
    return ok;
  }

  // One response: the head, then Content-Length bytes of body; what arrived if it ends early.
  std::string ReadResponse() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Take(buf_.size());
    }
    size_t len = 0;
    size_t cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) len = std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < end + 4 + len) {
      if (!Fill()) break;
    }
    return Take(std::min(buf_.size(), end + 4 + len));
  }

  // True when the server ended the stream with TLS's closing alert (not a bare close).
  bool ClosedWithAlert() {
    char c;
    size_t n = 0;
    bool alert = handshaken_ && buf_.empty() && SSL_read_ex(ssl_, &c, 1, &n) != 1 &&
                 SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return alert;
  }

  // A GET over the connection; the response, or what arrived of it.
  std::string Get(std::string_view path) {
    if (!Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return {};
    return ReadResponse();
  }

 private:
  bool Fill() {
    char tmp[65536];
    size_t n = 0;
    bool ok = handshaken_ && SSL_read_ex(ssl_, tmp, sizeof tmp, &n) == 1;
    ERR_clear_error();
    if (ok) buf_.append(tmp, n);
    return ok;
  }
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
  std::string buf_;
};

}  // namespace marlquist::testing_support
