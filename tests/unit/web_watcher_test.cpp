#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/web/web_config_watcher.h"
#include "support/temp_dir.h"

namespace web = marlquist::platform::web;
namespace http = marlquist::platform::http;
namespace base = marlquist::platform::base;
using marlquist::testing_support::TempDir;

namespace {

constexpr const char* kAlice = "$2y$04$vCdDSYMfmWIsovEEgS5nBOtmJMu9vdXUBFgPdmXG/7RlVZY3FQLmG";
constexpr const char* kCarol = "$2y$04$3MLC98PtaqbMcbZGAPJXNe4Jx88I1FkDEmzztQkFeotw6AtoIsMmG";

class WebWatcherTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Writes a file and gives it a modification time no earlier write had, so that the change
  // shows whatever the file system's clock granularity.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
    Touch(name);
  }
  void Touch(const std::string& name) {
    ++stamp_;
    const timespec times[2] = {{stamp_, 0}, {stamp_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0) << name;
  }

  // Contexts that only a test can tell apart: each build gets its own address, never used.
  web::WebConfigWatcher::TlsFactory FakeTls() {
    return
        [this](const http::TlsOptions& o) -> base::Result<std::shared_ptr<const http::TlsContext>> {
          if (o.key_pem != "KEY") return base::Error("key does not match certificate");
          built_.push_back(o.cert_pem);
          return std::shared_ptr<const http::TlsContext>(
              std::shared_ptr<void>(),
              reinterpret_cast<const http::TlsContext*>(&tags_[built_.size()]));
        };
  }

  TempDir dir_{"web-watcher"};
  time_t stamp_ = 1'000'000;
  std::vector<std::string> built_;
  char tags_[64] = {};
};

TEST_F(WebWatcherTest, UnchangedFileKeepsTheSnapshot) {
  Write("web.yml", std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto w = web::WebConfigWatcher::Open(Path("web.yml"));
  ASSERT_TRUE(w.ok()) << w.error().message();
  const auto first = (*w)->Current();
  EXPECT_TRUE(first->error.empty());
  EXPECT_EQ(first->config.users.size(), 1u);
  EXPECT_FALSE((*w)->TlsAtStart());
  EXPECT_EQ((*w)->TlsForHandshake(), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*w)->Current(), first);
}

TEST_F(WebWatcherTest, BrokenAtOpenIsAnError) {
  Write("web.yml", "basic_auth_users:\n  alice: secret\n");
  auto w = web::WebConfigWatcher::Open(Path("web.yml"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "line 2: basic_auth_users: the password of user \"alice\" is not a bcrypt hash ($2a$, "
            "$2b$ or $2y$)");
  EXPECT_FALSE(web::WebConfigWatcher::Open(Path("none.yml")).ok());
}

TEST_F(WebWatcherTest, ChangeBrokenThenFixed) {
  Write("web.yml", std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto w = *web::WebConfigWatcher::Open(Path("web.yml"));

  Write("web.yml", std::string("basic_auth_users:\n  alice: ") + kCarol + "\n");
  bool new_error = true;
  auto s = w->Current(&new_error);
  EXPECT_FALSE(new_error);
  EXPECT_EQ(s->config.users.at("alice"), kCarol);

  Write("web.yml", "basic_auth_users:\n  alice: [\n");
  s = w->Current(&new_error);
  EXPECT_TRUE(new_error);
  EXPECT_FALSE(s->error.empty());
  EXPECT_TRUE(s->config.users.empty());  // nothing of a broken file is served
  // Looked at again, unchanged or rewritten with the same fault: no new line to log.
  EXPECT_EQ(w->Current(&new_error), s);
  EXPECT_FALSE(new_error);
  Touch("web.yml");
  EXPECT_EQ(w->Current(&new_error)->error, s->error);
  EXPECT_FALSE(new_error);
  // Another fault is a new line.
  Write("web.yml", "basic_auth_users: 3\n");
  EXPECT_EQ(w->Current(&new_error)->error,
            "line 1: basic_auth_users: expected a mapping, got !!int");
  EXPECT_TRUE(new_error);
  // Removed: the open error.
  ASSERT_EQ(std::remove(Path("web.yml").c_str()), 0);
  EXPECT_EQ(w->Current(&new_error)->error,
            "open " + Path("web.yml") + ": no such file or directory");
  EXPECT_TRUE(new_error);

  Write("web.yml", std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  s = w->Current(&new_error);
  EXPECT_FALSE(new_error);
  EXPECT_TRUE(s->error.empty());
  EXPECT_EQ(s->config.users.at("alice"), kAlice);
}

TEST_F(WebWatcherTest, FileReplacedByRename) {
  Write("web.yml", std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto w = *web::WebConfigWatcher::Open(Path("web.yml"));
  // Same size and modification time as the file it replaces.
  Write("new.yml", std::string("basic_auth_users:\n  alice: ") + kCarol + "\n");
  const timespec times[2] = {{stamp_ - 1, 0}, {stamp_ - 1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("new.yml").c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(Path("new.yml").c_str(), Path("web.yml").c_str()), 0);
  EXPECT_EQ(w->Current()->config.users.at("alice"), kCarol);
}

TEST_F(WebWatcherTest, CertificateRotationAndTlsKeptForHandshakes) {
  Write("cert.pem", "CERT-1");
  Write("key.pem", "KEY");
  Write("web.yml", "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  auto w = *web::WebConfigWatcher::Open(Path("web.yml"), FakeTls());
  EXPECT_TRUE(w->TlsAtStart());
  const auto first = w->Current();
  ASSERT_NE(first->tls, nullptr);
  EXPECT_EQ(w->TlsForHandshake(), first->tls);

  // The certificate is replaced; the configuration file is not touched.
  Write("cert.pem", "CERT-2");
  const auto second = w->Current();
  EXPECT_EQ(built_, (std::vector<std::string>{"CERT-1", "CERT-2"}));
  EXPECT_NE(second->tls, first->tls);
  EXPECT_EQ(w->TlsForHandshake(), second->tls);

  // A key that does not fit: every request is refused, handshakes go on with the last good one.
  Write("key.pem", "OTHER KEY");
  bool new_error = false;
  const auto broken = w->Current(&new_error);
  EXPECT_TRUE(new_error);
  EXPECT_EQ(broken->error, "tls_server_config: key does not match certificate");
  EXPECT_EQ(broken->tls, nullptr);
  EXPECT_EQ(w->TlsForHandshake(), second->tls);

  // The key file vanishes and comes back right.
  ASSERT_EQ(std::remove(Path("key.pem").c_str()), 0);
  EXPECT_EQ(w->Current()->error,
            "tls_server_config.key_file: open " + Path("key.pem") + ": no such file or directory");
  Write("key.pem", "KEY");
  EXPECT_TRUE(w->Current()->error.empty());
  EXPECT_EQ(built_.size(), 3u);
}

TEST_F(WebWatcherTest, TlsCannotBeSwitchedWhileRunning) {
  Write("cert.pem", "CERT");
  Write("key.pem", "KEY");
  Write("web.yml", "basic_auth_users:\n");
  auto w = *web::WebConfigWatcher::Open(Path("web.yml"), FakeTls());
  Write("web.yml", "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  EXPECT_EQ(w->Current()->error,
            "tls_server_config: TLS was off at start; turning it on needs a restart");

  auto t = *web::WebConfigWatcher::Open(Path("web.yml"), FakeTls());
  Write("web.yml", "basic_auth_users:\n");
  EXPECT_EQ(t->Current()->error,
            "tls_server_config: TLS was on at start; turning it off needs a restart");
}

// What the file protected at start can be kept or strengthened live, never weakened: the weaker
// content is broken until a restart, and the content the start had is served again.
TEST_F(WebWatcherTest, ProtectionCannotBeWeakenedWhileRunning) {
  const std::string alice = std::string("basic_auth_users:\n  alice: ") + kAlice + "\n";
  const std::string both = alice + "  carol: " + kCarol + "\n";
  const std::string tls = "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n";
  const std::string verify = tls + "  client_ca_file: ca.pem\n";
  const std::string require_verify = verify + "  client_auth_type: RequireAndVerifyClientCert\n";
  const std::string require_any = tls + "  client_auth_type: RequireAnyClientCert\n";
  const std::string verify_given = verify + "  client_auth_type: VerifyClientCertIfGiven\n";
  const std::string sans = require_verify + "  client_allowed_sans: [scraper]\n";
  const std::string kBlank =
      "web configuration: the file was not empty at start; an empty file needs a restart";
  const std::string kUsers =
      "basic_auth_users: users were set at start; removing them needs a restart";
  const std::string kRequired =
      "tls_server_config: client certificates were required at start; not requiring them needs "
      "a restart";
  const std::string kVerified =
      "tls_server_config: client certificates were verified at start; not verifying them needs "
      "a restart";
  const std::string kSans =
      "tls_server_config: client_allowed_sans were set at start; removing them needs a restart";
  const struct {
    std::string start, next, error;  // error empty: served
  } cases[] = {
      {alice, "", kBlank},
      {alice, "# all gone\n\n", kBlank},
      {alice, "basic_auth_users:\n", kUsers},
      {alice, "basic_auth_users: {}\n", kUsers},
      {alice, "http_server_config:\n  headers:\n    X-Frame-Options: deny\n", kUsers},
      {alice, both, ""},
      {both, alice, ""},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n", "", kBlank},
      {"basic_auth_users:\n", "", kBlank},
      {"", "", ""},
      {"", alice, ""},
      {tls + alice, tls, kUsers},
      {require_verify, tls, kRequired},
      {require_verify, require_any, kVerified},
      {require_verify, verify_given, kRequired},
      {require_any, verify_given, kRequired},
      {verify_given, require_any, kVerified},
      {verify_given, require_verify, ""},
      {tls, require_any, ""},
      {sans, require_verify, kSans},
      {require_verify, sans, ""},
  };
  Write("cert.pem", "CERT");
  Write("key.pem", "KEY");
  Write("ca.pem", "CA");
  for (const auto& c : cases) {
    Write("web.yml", c.start);
    auto opened = web::WebConfigWatcher::Open(Path("web.yml"), FakeTls());
    ASSERT_TRUE(opened.ok()) << c.start;
    auto w = *opened;
    Write("web.yml", c.next);
    bool new_error = false;
    EXPECT_EQ(w->Current(&new_error)->error, c.error) << c.start << "->\n" << c.next;
    EXPECT_EQ(new_error, !c.error.empty()) << c.start << "->\n" << c.next;
    Write("web.yml", c.start);
    EXPECT_EQ(w->Current()->error, "") << c.start;
  }
}

}  // namespace
