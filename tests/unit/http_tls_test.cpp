// The server over TLS on loopback: versions and suites, the context's refusals, client
// certificates and SANs, the first bytes of a connection, the handshake limit, stopping with
// half-open handshakes, and a context that changes between connections.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/tls.h"
#include "platform/http/tls_context.h"
#include "support/test_certs.h"
#include "support/threads.h"
#include "support/tls_client.h"

namespace marlquist::platform::http {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnectLoopback;
using testing_support::DescriptorCount;
using testing_support::KeyPair;
using testing_support::TestCa;
using testing_support::ThreadCount;
using testing_support::TlsClient;
using testing_support::TlsClientOptions;
using testing_support::WaitUntil;

constexpr size_t kBigBody = 8 << 20;  // far more than the socket buffers of both ends

// Made once: RSA keys take a while.
struct Certs {
  TestCa ca{"Test CA"};
  TestCa other_ca{"Other CA"};
  KeyPair server = ca.Issue("server-1", "DNS:localhost,IP:127.0.0.1", false);
  KeyPair server2 = ca.Issue("server-2", "DNS:localhost,IP:127.0.0.1", false);
  KeyPair rsa_server = ca.Issue("server-rsa", "DNS:localhost", false, true);
  KeyPair client =
      ca.Issue("scraper",
               "DNS:client.example,email:ops@client.example,IP:10.1.2.3,IP:2001:db8::7,"
               "URI:spiffe://example.org/scraper",
               true);
  KeyPair stranger = other_ca.Issue("stranger", "DNS:client.example", true);
};

const Certs& TheCerts() {
  static const Certs certs;
  return certs;
}

TlsOptions ServerTls(const KeyPair& pair = TheCerts().server) {
  TlsOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  return o;
}

std::shared_ptr<const TlsContext> MustMake(const TlsOptions& o) {
  auto made = MakeTlsContext(o);
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? *made : nullptr;
}

TlsClientOptions Verifying() {
  TlsClientOptions o;
  o.ca_pem = TheCerts().ca.cert_pem();
  return o;
}

std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

ServerOptions HandshakeLimit(std::chrono::milliseconds limit) {
  ServerOptions o;
  o.handshake_limit = limit;
  return o;
}

// A TLS server on a free loopback port, stopped when the test ends. "/big" answers kBigBody
// bytes, any other path "hello".
class TlsServer {
 public:
  explicit TlsServer(TlsSource source, ServerOptions options = {})
      : server_(
            "127.0.0.1:0",
            [](ResponseWriter& w, const Request& r) {
              if (r.path == "/big") {
                w.Body().assign(kBigBody, 'x');
              } else {
                w.Write("hello");
              }
            },
            WithTls(std::move(source), std::move(options))) {
    serving_ = std::async(std::launch::async, [this] { return server_.ListenAndServe(); });
    WaitUntil([this] { return server_.BoundPort() != 0; }, 5s);
  }
  explicit TlsServer(std::shared_ptr<const TlsContext> context, ServerOptions options = {})
      : TlsServer([context] { return context; }, std::move(options)) {}
  ~TlsServer() { (void)Stop(); }

  int port() const { return server_.BoundPort(); }
  base::Status Stop() {
    if (stopped_) return base::Ok();
    stopped_ = true;
    auto st = server_.Shutdown(std::chrono::steady_clock::now() + 1s);
    serving_.wait();
    return st;
  }

 private:
  static ServerOptions WithTls(TlsSource source, ServerOptions options) {
    options.tls = std::move(source);
    return options;
  }
  Server server_;
  std::future<base::Error> serving_;
  bool stopped_ = false;
};

// Waits (up to `limit`, only to catch a hang) for the server to close the raw connection: true
// when it did, false when the client gave up first.
bool ClosedByServer(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char scratch[4096];
  for (int round = 0; round < 10000; ++round) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return true;
    }
  }
  return false;
}

std::string SendRaw(int port, std::string_view bytes) {
  int fd = ConnectLoopback(port);
  std::string got;
  if (fd < 0) return "no connection";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(TlsServe, RequestsOverTls13And12WithKeepAlive) {
  TlsServer server(MustMake(ServerTls()));
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsClientOptions o = Verifying();
    o.max_version = version;
    TlsClient client(server.port(), o);
    ASSERT_TRUE(client.handshaken());
    EXPECT_EQ(client.version(), version);
    EXPECT_EQ(client.PeerCommonName(), "server-1");
    std::string first = client.Get("/");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_EQ(Body(first), "hello");
    // The same connection again, with an answer of many records.
    EXPECT_EQ(Body(client.Get("/big")).size(), kBigBody);
    // A last request: the answer, then the closing alert.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(Body(client.ReadResponse()), "hello");
    EXPECT_TRUE(client.ClosedWithAlert());
  }
}

TEST(TlsServe, OldVersionsAndWeakSuitesRefused) {
  const Certs& c = TheCerts();
  TlsServer server(MustMake(ServerTls(c.rsa_server)));
  TlsOptions weak_allowed = ServerTls(c.rsa_server);
  weak_allowed.cipher_suites = {"AES128-SHA"};
  TlsServer weak_server(MustMake(weak_allowed));

  TlsClientOptions tls11;
  tls11.min_version = tls11.max_version = TLS1_1_VERSION;
  tls11.ciphers = "DEFAULT:@SECLEVEL=0";
  EXPECT_FALSE(TlsClient(server.port(), tls11).handshaken());

  struct Case {
    const char* suite;
    bool by_default;
  } cases[] = {
      {"AES128-SHA", false},                  // RSA key exchange, CBC
      {"ECDHE-RSA-AES128-SHA", false},        // CBC
      {"AES128-GCM-SHA256", false},           // RSA key exchange
      {"ECDHE-RSA-AES128-GCM-SHA256", true},  // the defaults
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.suite);
    TlsClientOptions o;
    o.max_version = TLS1_2_VERSION;
    o.ciphers = std::string(k.suite) + ":@SECLEVEL=0";
    TlsClient client(server.port(), o);
    EXPECT_EQ(client.handshaken(), k.by_default);
  }
  // The same client is served once the server is told to use that suite.
  TlsClientOptions o;
  o.max_version = TLS1_2_VERSION;
  o.ciphers = "AES128-SHA:@SECLEVEL=0";
  TlsClient client(weak_server.port(), o);
  ASSERT_TRUE(client.handshaken());
  EXPECT_EQ(Body(client.Get("/")), "hello");
}

TEST(TlsContext, Refusals) {
  const Certs& c = TheCerts();
  struct Case {
    const char* name;
    std::function<void(TlsOptions&)> change;
    std::string message;  // the whole message, or its start when it ends in ": "
  } cases[] = {
      {"key of another certificate", [&](TlsOptions& o) { o.key_pem = c.server2.key_pem; },
       "private key does not match the certificate"},
      {"garbage certificate", [](TlsOptions& o) { o.cert_pem = "not a certificate"; },
       "no certificate found in cert"},
      {"broken certificate block",
       [](TlsOptions& o) {
         o.cert_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       },
       "cannot parse certificate 1 in cert: "},
      {"no key", [](TlsOptions& o) { o.key_pem.clear(); }, "no private key found in key"},
      {"certificate given as key", [&](TlsOptions& o) { o.key_pem = c.server.cert_pem; },
       "no private key found in key"},
      {"broken key block",
       [](TlsOptions& o) {
         o.key_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
       },
       "cannot parse the private key: "},
      {"CA without certificate",
       [](TlsOptions& o) {
         o.client_auth = ClientAuth::kRequireAndVerifyClientCert;
         o.client_ca_pem = "# nothing here\n";
       },
       "no certificate found in client CA"},
      {"verification without CA",
       [](TlsOptions& o) { o.client_auth = ClientAuth::kVerifyClientCertIfGiven; },
       "client certificates are to be verified but no client CA is given"},
      {"unknown suite",
       [](TlsOptions& o) {
         o.cipher_suites = {"ECDHE-RSA-AES128-GCM-SHA256", "NO-SUCH-SUITE"};
       },
       "unknown cipher suite \"NO-SUCH-SUITE\""},
      {"TLS 1.3 suite among the TLS 1.2 ones",
       [](TlsOptions& o) { o.cipher_suites = {"TLS_AES_128_GCM_SHA256"}; },
       "unknown cipher suite \"TLS_AES_128_GCM_SHA256\""},
      {"unknown curve",
       [](TlsOptions& o) {
         o.curves = {"X25519", "P-999"};
       },
       "unknown curve \"P-999\""},
      {"TLS 1.1", [](TlsOptions& o) { o.min_version = 11; },
       "unsupported TLS version 1.1: only TLS 1.2 and 1.3 are served"},
      {"no version", [](TlsOptions& o) { o.max_version = 0; },
       "unsupported TLS version 0: only TLS 1.2 and 1.3 are served"},
      {"versions crossed",
       [](TlsOptions& o) {
         o.min_version = 13;
         o.max_version = 12;
       },
       "the minimum TLS version is above the maximum"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TlsOptions o = ServerTls();
    k.change(o);
    auto made = MakeTlsContext(o);
    ASSERT_FALSE(made.ok());
    if (k.message.ends_with(": ")) {
      EXPECT_TRUE(made.error().message().starts_with(k.message)) << made.error().message();
      EXPECT_GT(made.error().message().size(), k.message.size());
    } else {
      EXPECT_EQ(made.error().message(), k.message);
    }
  }
  // The same options without the fault are fine, with given suites and curves too.
  TlsOptions good = ServerTls();
  good.cipher_suites = {"ECDHE-ECDSA-AES128-GCM-SHA256"};
  good.curves = {"P-384", "X25519"};
  EXPECT_NE(MustMake(good), nullptr);
}

TEST(TlsClientAuth, EachTypeWithAndWithoutCertificates) {
  const Certs& c = TheCerts();
  enum Shown { kNone, kTrusted, kStranger };
  struct Case {
    ClientAuth auth;
    bool served[3];  // with no certificate, one from the CA, one from another CA
  } cases[] = {
      {ClientAuth::kNoClientCert, {true, true, true}},
      {ClientAuth::kRequestClientCert, {true, true, true}},
      {ClientAuth::kRequireAnyClientCert, {false, true, true}},
      {ClientAuth::kVerifyClientCertIfGiven, {true, true, false}},
      {ClientAuth::kRequireAndVerifyClientCert, {false, true, false}},
  };
  for (const Case& k : cases) {
    TlsOptions o = ServerTls();
    o.client_auth = k.auth;
    o.client_ca_pem = c.ca.cert_pem();
    TlsServer server(MustMake(o));
    for (Shown shown : {kNone, kTrusted, kStranger}) {
      SCOPED_TRACE(testing::Message()
                   << "auth " << static_cast<int>(k.auth) << ", shown " << static_cast<int>(shown));
      TlsClientOptions co = Verifying();
      if (shown != kNone) {
        const KeyPair& pair = shown == kTrusted ? c.client : c.stranger;
        co.cert_pem = pair.cert_pem;
        co.key_pem = pair.key_pem;
      }
      // Under TLS 1.3 a refusal may only show when the client reads.
      TlsClient client(server.port(), co);
      EXPECT_EQ(Body(client.Get("/")) == "hello", k.served[shown]);
    }
  }
}

TEST(TlsClientAuth, AllowedSans) {
  const Certs& c = TheCerts();
  struct Case {
    std::vector<std::string> allowed;
    bool served;
  } cases[] = {
      {{"client.example"}, true},
      {{"nobody.example", "ops@client.example"}, true},
      {{"10.1.2.3"}, true},
      {{"2001:db8::7"}, true},
      {{"spiffe://example.org/scraper"}, true},
      {{"nobody.example", "10.1.2.4", "scraper"}, false},  // the common name is no SAN
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.allowed.front());
    TlsOptions o = ServerTls();
    o.client_auth = ClientAuth::kRequireAndVerifyClientCert;
    o.client_ca_pem = c.ca.cert_pem();
    o.allowed_sans = k.allowed;
    TlsServer server(MustMake(o));
    TlsClientOptions co = Verifying();
    co.cert_pem = c.client.cert_pem;
    co.key_pem = c.client.key_pem;
    TlsClient client(server.port(), co);
    EXPECT_EQ(Body(client.Get("/")) == "hello", k.served);
  }
}

TEST(TlsServe, FirstBytesThatAreNoHandshake) {
  TlsServer server(MustMake(ServerTls()));
  const std::string to_https =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  struct Case {
    const char* sent;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", to_https},
      {"HEAD /metrics HTTP/1.0\r\n\r\n", to_https},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", to_https},
      {"GET\r\n", ""},  // too short to be told apart, then closed
      {"hello there\r\n", ""},
      {"\x80\x2e\x01\x03\x01", ""},  // an SSLv2 hello
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sent);
    EXPECT_EQ(SendRaw(server.port(), k.sent), k.answer);
  }
}

TEST(TlsServe, NoContextClosesTheConnection) {
  std::atomic<int> asked{0};
  auto context = MustMake(ServerTls());
  TlsServer server(
      [&]() -> std::shared_ptr<const TlsContext> { return asked++ == 0 ? nullptr : context; });
  EXPECT_FALSE(TlsClient(server.port(), Verifying()).handshaken());
  TlsClient second(server.port(), Verifying());
  EXPECT_EQ(Body(second.Get("/")), "hello");
}

TEST(TlsServe, ContextMayChangeBetweenConnections) {
  auto first = MustMake(ServerTls(TheCerts().server));
  auto second = MustMake(ServerTls(TheCerts().server2));
  std::atomic<bool> rotated{false};
  TlsServer server([&] { return rotated ? second : first; });
  TlsClient before(server.port(), Verifying());
  EXPECT_EQ(before.PeerCommonName(), "server-1");
  rotated = true;
  TlsClient after(server.port(), Verifying());
  EXPECT_EQ(after.PeerCommonName(), "server-2");
  // A connection made before keeps its context.
  EXPECT_EQ(Body(before.Get("/")), "hello");
  EXPECT_EQ(Body(after.Get("/")), "hello");
}

TEST(TlsHandshakeLimit, SilentAndTricklingClientsAreClosed) {
  TlsServer server(MustMake(ServerTls()), HandshakeLimit(300ms));
  int silent = ConnectLoopback(server.port());
  int trickling = ConnectLoopback(server.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickling, 0);
  // A record header announcing 256 bytes of handshake, then one byte every 100 ms: at that pace
  // the record would take 26 s.
  const std::string header("\x16\x03\x01\x01\x00", 5);
  ASSERT_EQ(::send(trickling, header.data(), header.size(), MSG_NOSIGNAL), 5);
  int sent = 0;
  bool closed = false;
  for (; sent < 60 && !closed; ++sent) {
    std::this_thread::sleep_for(100ms);
    closed = ::send(trickling, "\0", 1, MSG_NOSIGNAL) != 1 || ClosedByServer(trickling, 1ms);
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
  EXPECT_TRUE(ClosedByServer(silent, 5s));
  ::close(silent);
  ::close(trickling);
  // The server still serves.
  TlsClient client(server.port(), Verifying());
  EXPECT_EQ(Body(client.Get("/")), "hello");
}

TEST(TlsShutdown, HalfOpenHandshakesAreCutAtOnce) {
  const int threads_before = ThreadCount();
  // A limit far beyond the test: only the stop may close them.
  TlsServer server(MustMake(ServerTls()), HandshakeLimit(60s));
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    // Half of them start a record, the others send nothing.
    if (i % 2 == 0) ::send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  TlsClient served(server.port(), Verifying());
  ASSERT_EQ(Body(served.Get("/")), "hello");  // every earlier connection has been accepted
  auto st = server.Stop();
  EXPECT_TRUE(st.ok()) << st.error().message();
  for (int fd : fds) {
    EXPECT_TRUE(ClosedByServer(fd, 5s));
    ::close(fd);
  }
  // Their threads have ended too, long before the handshake limit.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before; }, 10s)) << ThreadCount();
}

TEST(TlsServe, StalledReaderIsCut) {
  ServerOptions options;
  options.write_stall_limit = 1s;
  TlsServer server(MustMake(ServerTls()), options);
  TlsClientOptions o = Verifying();
  o.rcvbuf = 16 << 10;
  TlsClient stalled(server.port(), o);
  ASSERT_TRUE(stalled.handshaken());
  const int with_connection = DescriptorCount();
  // Asks for the big answer and never reads: the write stalls and the server closes its end.
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() < with_connection; }, 30s))
      << DescriptorCount();
  EXPECT_LT(Body(stalled.ReadResponse()).size(), kBigBody);
}

// Sessions resume through tickets sealed with the context's own keys.
TEST(TlsServe, SessionsResumeWithTickets) {
  TlsServer server(MustMake(ServerTls()));
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsClientOptions o = Verifying();
    o.min_version = o.max_version = version;
    SSL_SESSION* session = nullptr;
    {
      TlsClient first(server.port(), o);
      ASSERT_TRUE(first.handshaken());
      EXPECT_FALSE(first.resumed());
      EXPECT_EQ(Body(first.Get("/")), "hello");
      session = first.TakeSession();
    }
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SSL_SESSION_has_ticket(session), 1);
    o.session = session;
    TlsClient second(server.port(), o);
    ASSERT_TRUE(second.handshaken());
    EXPECT_TRUE(second.resumed());
    EXPECT_EQ(Body(second.Get("/")), "hello");
    SSL_SESSION_free(session);
  }
}

// Ticket keys on a fake clock: a new key each day, the one before still opening (and renewing)
// its tickets for a day more, anything older opening nothing.
TEST(TlsTicketKeys, RotateDailyKeepingThePreviousKey) {
  using Use = TicketKeys::Use;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  TicketKeys keys(24h);
  TicketKeys::Key got{};
  const auto first = keys.ForNewTicket(t0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(keys.ForNewTicket(t0 + 23h)->name, first->name);
  EXPECT_EQ(keys.ForTicket(first->name.data(), t0 + 23h, got), Use::kCurrent);
  EXPECT_EQ(got.aes, first->aes);

  const auto second = keys.ForNewTicket(t0 + 24h);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->name, first->name);
  EXPECT_NE(second->aes, first->aes);
  EXPECT_NE(second->hmac, first->hmac);
  EXPECT_EQ(keys.ForTicket(first->name.data(), t0 + 30h, got), Use::kPrevious);
  EXPECT_EQ(got.hmac, first->hmac);
  EXPECT_EQ(keys.ForTicket(second->name.data(), t0 + 30h, got), Use::kCurrent);
  const std::array<unsigned char, 16> stranger{};
  EXPECT_EQ(keys.ForTicket(stranger.data(), t0 + 30h, got), Use::kUnknown);

  // The next rotation, found by a ticket's opening: the first key is gone.
  EXPECT_EQ(keys.ForTicket(first->name.data(), t0 + 48h, got), Use::kUnknown);
  EXPECT_EQ(keys.ForTicket(second->name.data(), t0 + 48h, got), Use::kPrevious);

  // Nothing sealed for days: the stale key is not kept as the previous one.
  const auto third = keys.ForNewTicket(t0 + 48h);
  ASSERT_TRUE(third.has_value());
  const auto later = keys.ForNewTicket(t0 + 200h);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(keys.ForTicket(third->name.data(), t0 + 200h, got), Use::kUnknown);
}

}  // namespace
}  // namespace marlquist::platform::http
