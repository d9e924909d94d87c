/*
 * Tests WebGuard, which admits or refuses each request according to a web config file. Watch
 * writes the YAML into a temporary directory and opens a WebConfigWatcher on it. Ask sends one GET
 * through Admit and collects whether it passed, the status, the WWW-Authenticate challenge and one
 * configured header.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "server/web_guard.h"
#include "support/temp_dir.h"

namespace marlquist::server {
namespace {

namespace http = platform::http;
namespace web = platform::web;
using testing_support::TempDir;

// Made with `htpasswd -nbBC 4 alice secret`.
constexpr const char* kAlice = "$2y$04$vCdDSYMfmWIsovEEgS5nBOtmJMu9vdXUBFgPdmXG/7RlVZY3FQLmG";

std::shared_ptr<web::WebConfigWatcher> Watch(const TempDir& dir, const std::string& text) {
  const std::string path = (dir.path() / "web.yml").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  auto watcher = web::WebConfigWatcher::Open(path);
  // On failure the test is marked failed and a null watcher is returned instead.
  if (!watcher.ok()) {
    ADD_FAILURE() << watcher.error().message();
    return nullptr;
  }
  return std::move(*watcher);
}

struct Answer {
  bool admitted;
  int status;
  std::string challenge;  // WWW-Authenticate
  std::string header;     // a configured response header
};

Answer Ask(WebGuard& guard, std::vector<std::pair<std::string_view, std::string_view>> headers) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  r.headers = std::move(headers);
  http::ResponseWriter w;
  const bool admitted = guard.Admit(w, r);
  // An admitted request leaves the writer's status at 200, as the cases expect.
  return Answer{admitted, w.Status(), std::string(w.GetHeader("WWW-Authenticate")),
                std::string(w.GetHeader("X-Frame-Options"))};
}

// The gate in front of every route: configured headers on every answer, basic auth before
// anything runs, and a refusal for anything that leaves who asked unclear.
TEST(WebGuardTest, AdmitsOnlyWhatTheFileAllows) {
  TempDir dir("mq-web-guard");
  WebGuard guard(
      Watch(dir, std::string("http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                             "basic_auth_users:\n  alice: ") +
                     kAlice + "\n"));
  const std::string_view good = "Basic YWxpY2U6c2VjcmV0";   // alice:secret
  const std::string_view wrong = "Basic YWxpY2U6d3Jvbmc=";  // alice:wrong
  // Header names match regardless of case, so the lowercase authorization still passes. Two
  // Authorization headers get 400 with no challenge rather than 401. Every answer, refused or not,
  // carries the X-Frame-Options value from the file.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    Answer want;
  } cases[] = {
      {"no credentials", {}, {false, 401, "Basic", "deny"}},
      {"good credentials", {{"Authorization", good}}, {true, 200, "", "deny"}},
      {"again, from the cache", {{"authorization", good}}, {true, 200, "", "deny"}},
      {"wrong password", {{"Authorization", wrong}}, {false, 401, "Basic", "deny"}},
      {"not basic", {{"Authorization", "Bearer x"}}, {false, 401, "Basic", "deny"}},
      {"two headers", {{"Authorization", good}, {"Authorization", good}}, {false, 400, "", "deny"}},
  };
  for (const Case& c : cases) {
    const Answer got = Ask(guard, c.headers);
    EXPECT_EQ(got.admitted, c.want.admitted) << c.name;
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.challenge, c.want.challenge) << c.name;
    EXPECT_EQ(got.header, c.want.header) << c.name;
  }
}

TEST(WebGuardTest, WithoutUsersEveryRequestPassesWithTheHeaders) {
  TempDir dir("mq-web-guard");
  // With no basic_auth_users every request is admitted, and the configured headers are still
  // added.
  WebGuard guard(Watch(dir, "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"));
  const Answer got = Ask(guard, {});
  EXPECT_TRUE(got.admitted);
  EXPECT_EQ(got.header, "deny");
}

}  // namespace
}  // namespace marlquist::server
