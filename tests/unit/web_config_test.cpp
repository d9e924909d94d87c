#include "platform/web/web_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace web = marlquist::platform::web;
namespace http = marlquist::platform::http;
using marlquist::testing_support::TempDir;

namespace {

constexpr const char* kAliceHash = "$2y$04$vCdDSYMfmWIsovEEgS5nBOtmJMu9vdXUBFgPdmXG/7RlVZY3FQLmG";

class WebConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("cert.pem", "CERT");
    Write("key.pem", "KEY");
    Write("ca.pem", "CA");
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  std::string Dir() const { return dir_.path().string(); }

  TempDir dir_{"web-config"};
};

TEST_F(WebConfigTest, EmptyFileIsPlainHttpWithoutUsers) {
  for (const char* text : {"", "# only a comment\n", "---\n", "tls_server_config:\n",
                           "tls_server_config: {}\nbasic_auth_users:\nhttp_server_config:\n"}) {
    auto c = web::ParseWebConfig(text, Dir());
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().message();
    EXPECT_FALSE(c->tls.has_value()) << text;
    EXPECT_TRUE(c->users.empty());
    EXPECT_TRUE(c->headers.empty());
    EXPECT_TRUE(c->http2);
  }
}

TEST_F(WebConfigTest, FullFileMapsToTransportNames) {
  const std::string text = std::string(R"(
tls_server_config:
  cert_file: cert.pem
  key_file: )") + Dir() + R"(/key.pem
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.pem
  client_allowed_sans: [client.example, 127.0.0.1]
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256,
                  TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]
  curve_preferences: [CurveP256, CurveP384, CurveP521, X25519]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  alice: )" + kAliceHash + "\n";
  std::vector<web::NamedFile> named;
  auto c = web::ParseWebConfig(text, Dir(), &named);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->tls.has_value());
  const http::TlsOptions& t = *c->tls;
  EXPECT_EQ(t.cert_pem, "CERT");
  EXPECT_EQ(t.key_pem, "KEY");
  EXPECT_EQ(t.client_ca_pem, "CA");
  EXPECT_EQ(t.client_auth, http::ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(t.allowed_sans, (std::vector<std::string>{"client.example", "127.0.0.1"}));
  EXPECT_EQ(t.min_version, 13);
  EXPECT_EQ(t.max_version, 13);
  // TLS 1.3 suites are accepted and left out, as Go leaves them out.
  EXPECT_EQ(t.cipher_suites, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256",
                                                       "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  EXPECT_EQ(t.curves, (std::vector<std::string>{"P-256", "P-384", "P-521", "X25519"}));
  EXPECT_FALSE(t.prefer_server_cipher_suites);
  EXPECT_FALSE(c->http2);
  EXPECT_EQ(c->headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=31536000"}}));
  EXPECT_EQ(c->users.at("alice"), kAliceHash);
  std::vector<std::string> paths;
  for (const web::NamedFile& f : named) {
    paths.push_back(f.path);
    EXPECT_EQ(f.stamp, web::StampOf(f.path)) << f.path;  // unchanged since it was read
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{Dir() + "/cert.pem", Dir() + "/key.pem", Dir() + "/ca.pem"}));
}

TEST_F(WebConfigTest, DefaultsAndInlinePem) {
  auto c = web::ParseWebConfig(
      "tls_server_config:\n  cert: |\n    CERT INLINE\n  key: KEY INLINE\n"
      "  client_auth_type: RequireClientCert\n",
      Dir());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->tls->cert_pem, "CERT INLINE\n");
  EXPECT_EQ(c->tls->key_pem, "KEY INLINE");
  EXPECT_EQ(c->tls->client_auth, http::ClientAuth::kRequireAnyClientCert);
  EXPECT_EQ(c->tls->min_version, 12);
  EXPECT_EQ(c->tls->max_version, 13);
  EXPECT_TRUE(c->tls->cipher_suites.empty());
  EXPECT_TRUE(c->tls->prefer_server_cipher_suites);
}

struct Bad {
  const char* text;
  std::string message;
};

TEST_F(WebConfigTest, BadFilesRefusedWithTheirMessage) {
  const Bad cases[] = {
      {"a: [", "yaml: line 1, column 1: end of sequence flow not found"},
      {"- 1\n", "line 1: web configuration: expected a mapping at the top, got !!seq"},
      {"rate_limit: {}\n", "line 1: web configuration: unknown key \"rate_limit\""},
      {"basic_auth_users: {}\nbasic_auth_users: {}\n",
       "line 2: web configuration: key \"basic_auth_users\" given twice"},
      {"tls_server_config: yes\n", "line 1: tls_server_config: expected a mapping, got !!bool"},
      {"tls_server_config:\n  certfile: a\n",
       "line 2: tls_server_config: unknown key \"certfile\""},
      {"tls_server_config:\n  cert_file: [a]\n",
       "line 2: tls_server_config.cert_file: expected a text, got !!seq"},
      {"tls_server_config:\n  key_file: key.pem\n",
       "tls_server_config: missing one of cert or cert_file"},
      {"tls_server_config:\n  cert_file: cert.pem\n",
       "tls_server_config: missing one of key or key_file"},
      {"tls_server_config:\n  min_version: TLS13\n",
       "tls_server_config: missing one of cert or cert_file"},
      {"tls_server_config:\n  cert_file: cert.pem\n  cert: X\n  key: K\n",
       "tls_server_config: at most one of cert and cert_file must be configured"},
      {"tls_server_config:\n  cert: C\n  key: K\n  key_file: key.pem\n",
       "tls_server_config: at most one of key and key_file must be configured"},
      {"tls_server_config:\n  cert_file: nope.pem\n  key_file: key.pem\n",
       "tls_server_config.cert_file: open DIR/nope.pem: no such file or directory"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: /nonexistent/key.pem\n",
       "tls_server_config.key_file: open /nonexistent/key.pem: no such file or directory"},
      {"tls_server_config:\n  cert_file: .\n  key_file: key.pem\n",
       "tls_server_config.cert_file: DIR/. is not a regular file"},
      {"tls_server_config:\n  cert_file: big.pem\n  key_file: key.pem\n",
       "tls_server_config.cert_file: DIR/big.pem is larger than 1 MiB"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_auth_type: Mandatory\n",
       "line 4: tls_server_config.client_auth_type: unknown value \"Mandatory\" (expected "
       "NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
       "RequireAndVerifyClientCert)"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_ca_file: ca.pem\n",
       "tls_server_config: client CA's have been configured without a Client Auth Policy"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config: client_auth_type RequireAndVerifyClientCert needs one of client_ca or "
       "client_ca_file"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_auth_type: VerifyClientCertIfGiven\n"
       "  client_ca: A\n  client_ca_file: ca.pem\n",
       "tls_server_config: at most one of client_ca and client_ca_file must be configured"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_auth_type: RequireAnyClientCert\n"
       "  client_allowed_sans: [a]\n",
       "tls_server_config: client_allowed_sans requires client_auth_type to be "
       "RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_allowed_sans: []\n",
       "line 4: tls_server_config.client_allowed_sans: the list is empty, so no client "
       "certificate could match"},
      {"tls_server_config:\n  cert: C\n  key: K\n  min_version: TLS11\n",
       "line 4: tls_server_config.min_version: TLS11 is not served: only TLS12 and TLS13 are"},
      {"tls_server_config:\n  cert: C\n  key: K\n  max_version: TLS10\n",
       "line 4: tls_server_config.max_version: TLS10 is not served: only TLS12 and TLS13 are"},
      {"tls_server_config:\n  cert: C\n  key: K\n  min_version: TLS1.2\n",
       "line 4: tls_server_config.min_version: unknown TLS version \"TLS1.2\""},
      {"tls_server_config:\n  cert: C\n  key: K\n  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config: min_version TLS13 is above max_version TLS12"},
      {"tls_server_config:\n  cert: C\n  key: K\n  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "line 4: tls_server_config.cipher_suites: unknown cipher \"TLS_RSA_WITH_RC4_128_SHA\""},
      {"tls_server_config:\n  cert: C\n  key: K\n  cipher_suites: ECDHE-RSA-AES128-GCM-SHA256\n",
       "line 4: tls_server_config.cipher_suites: expected a list, got !!str"},
      {"tls_server_config:\n  cert: C\n  key: K\n  curve_preferences: [P-256]\n",
       "line 4: tls_server_config.curve_preferences: unknown curve \"P-256\""},
      {"tls_server_config:\n  cert: C\n  key: K\n  prefer_server_cipher_suites: sure\n",
       "line 4: tls_server_config.prefer_server_cipher_suites: expected true or false, got !!str"},
      {"http_server_config:\n  http2: 1\n",
       "line 2: http_server_config.http2: expected true or false, got !!int"},
      {"http_server_config:\n  header: {}\n", "line 2: http_server_config: unknown key \"header\""},
      {"http_server_config:\n  headers: [a]\n",
       "line 2: http_server_config.headers: expected a mapping, got !!seq"},
      {"http_server_config:\n  headers:\n    Server: x\n",
       "line 3: http_server_config.headers: HTTP header \"Server\" can not be configured"},
      {"http_server_config:\n  headers:\n    Authorization: x\n",
       "line 3: http_server_config.headers: HTTP header \"Authorization\" can not be configured"},
      {"http_server_config:\n  headers:\n    x-frame-options: deny\n",
       "line 3: http_server_config.headers: HTTP header \"x-frame-options\" can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "line 3: http_server_config.headers: invalid value for X-Frame-Options. Expected one of: "
       "[\"deny\" \"sameorigin\"], but got: \"allow\""},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: NOSNIFF\n",
       "line 3: http_server_config.headers: invalid value for X-Content-Type-Options. Expected "
       "one of: [\"nosniff\"], but got: \"NOSNIFF\""},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "line 3: http_server_config.headers: invalid value for Content-Security-Policy: control "
       "characters are not allowed"},
      {"basic_auth_users: [alice]\n", "line 1: basic_auth_users: expected a mapping, got !!seq"},
      {"basic_auth_users:\n  alice: secret\n",
       "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, "
       "$2b$ or $2y$)"},
      {"basic_auth_users:\n  alice:\n",
       "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, "
       "$2b$ or $2y$)"},
      {"basic_auth_users:\n  \"a:b\": x\n",
       "line 2: basic_auth_users: user \"a:b\" cannot log in: a user name cannot hold a colon"},
      {"basic_auth_users:\n  \"\": x\n", "line 2: basic_auth_users: a user name cannot be empty"},
      {"basic_auth_users:\n  ? [a]\n  : x\n",
       "line 2: basic_auth_users: a key must be a text, got !!seq"},
  };
  Write("big.pem", std::string(web::kMaxWebConfigFileBytes + 1, 'x'));
  for (const Bad& b : cases) {
    auto c = web::ParseWebConfig(b.text, Dir());
    std::string want = b.message;
    for (auto at = want.find("DIR"); at != std::string::npos; at = want.find("DIR")) {
      want.replace(at, 3, Dir());
    }
    ASSERT_FALSE(c.ok()) << b.text;
    EXPECT_EQ(c.error().message(), want) << b.text;
  }
}

TEST_F(WebConfigTest, LoadTakesRelativeNamesFromTheFilesFolderAndBoundsItsSize) {
  Write("web.yml", "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  auto c = web::LoadWebConfig(Dir() + "/web.yml");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->tls->cert_pem, "CERT");

  EXPECT_EQ(web::LoadWebConfig(Dir() + "/none.yml").error().message(),
            "open " + Dir() + "/none.yml: no such file or directory");
  Write("huge.yml", "# " + std::string(web::kMaxWebConfigFileBytes, 'x') + "\n");
  EXPECT_EQ(web::LoadWebConfig(Dir() + "/huge.yml").error().message(),
            Dir() + "/huge.yml is larger than 1 MiB");
}

}  // namespace
