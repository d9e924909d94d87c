/*
 * Exercises the probe and health parts of the server. DecodeRouteKeys turns a YAML document into
 * health and probe-target settings, ProbeTargetName and ProbeFetchLimit read a request's query and
 * timeout header, ProbeEndpoint refuses bad queries, and RegisterHealthRoutes answers on a Router.
 * The RouteKeysTest fixture writes password files into a temporary directory and lets config texts
 * refer to that directory with "@", so file paths in both configs and expected errors match on any
 * machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/yaml/document.h"
#include "server/health_endpoints.h"
#include "server/probe_endpoint.h"
#include "server/route_keys.h"
#include "support/temp_dir.h"

namespace marlquist::server {
namespace {

namespace http = platform::http;
using std::chrono::milliseconds;

class RouteKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    // Three password files that differ only in their line ends: one LF, one CRLF, and one with an
    // extra LF that must survive decoding.
    std::ofstream(Path("pw")) << "s3cret\n";
    std::ofstream(Path("pw-crlf")) << "s3cret\r\n";
    std::ofstream(Path("pw-two")) << "s3cret\n\n";
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // "@" in a config text stands for the test's directory.
  std::string Expand(std::string text) const {
    for (size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, dir_.path().string());
    }
    return text;
  }
  platform::base::Result<RouteKeys> Decode(const std::string& text) const {
    auto doc = platform::yaml::Document::Parse(Expand(text));
    EXPECT_TRUE(doc.ok()) << text;
    return DecodeRouteKeys(*doc);
  }

  testing_support::TempDir dir_{"mq-probe"};
};

TEST_F(RouteKeysTest, RefusalsNameTheKeyOrTarget) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Line numbers in the messages are 1-based YAML lines. The target's own line is named first, and
  // a nested problem such as an unknown basic_auth key or a repeated name gives the line where it
  // occurs. A quoted "true" is refused, so the flag must be a YAML boolean, and a name with a null
  // value counts as not a mapping.
  const Case cases[] = {
      {"health_endpoints: 3\n", "health_endpoints on line 1 is not true or false"},
      {"health_endpoints: \"true\"\n", "health_endpoints on line 1 is not true or false"},
      {"probe_targets: [a]\n", "probe_targets on line 1 is not a mapping of names to targets"},
      {"probe_targets:\n  a: http://x/stat\n", "probe target \"a\" on line 2: not a mapping"},
      {"probe_targets:\n  a:\n", "probe target \"a\" on line 2: not a mapping"},
      {"probe_targets:\n  a: {insecure: true}\n",
       "probe target \"a\" on line 2: stat_url is missing"},
      {"probe_targets:\n  a: {stat_url: ftp://x/stat}\n",
       "probe target \"a\" on line 2: stat_url: unsupported scheme: ftp"},
      {"probe_targets:\n  a: {stat_url: \"http://x y/\"}\n",
       "probe target \"a\" on line 2: stat_url: invalid URI format"},
      {"probe_targets:\n  a: {stat_uri: http://x/stat}\n",
       "probe target \"a\" on line 2: unknown key \"stat_uri\" on line 2"},
      {"probe_targets:\n  a:\n    stat_url: http://x/\n    basic_auth: {user: u}\n",
       "probe target \"a\" on line 2: unknown key \"user\" on line 4"},
      {"probe_targets:\n  a: {stat_url: http://x/, insecure: maybe}\n",
       "probe target \"a\" on line 2: line 2: cannot unmarshal !!str `maybe` into bool"},
      {"probe_targets:\n  a: {stat_url: http://x/}\n  a: {stat_url: http://y/}\n",
       "probe target \"a\" on line 3: the name is given twice"},
      {"probe_targets:\n  \"\": {stat_url: http://x/}\n",
       "probe_targets on line 2: a target's name must be a non-empty text"},
      {"probe_targets:\n  a: {stat_url: http://x/, basic_auth: {username: u}}\n",
       "probe target \"a\" on line 2: basic_auth needs both username and password_file"},
      {"probe_targets:\n  a: {stat_url: http://x/, basic_auth: {username: u, password_file: "
       "@/none}}\n",
       "probe target \"a\" on line 2: password_file: open @/none: no such file or directory"},
      {"probe_targets:\n  a: {stat_url: http://x/, ca_file: @/none}\n",
       "probe target \"a\" on line 2: ca_file: open @/none: no such file or directory"},
  };
  // Only the start of each message is compared, and the expected text is expanded too, because
  // file errors carry the full path.
  for (const Case& c : cases) {
    auto keys = Decode(c.text);
    ASSERT_FALSE(keys.ok()) << c.text;
    EXPECT_TRUE(keys.error().message().starts_with(Expand(c.error)))
        << c.text << "\n got: " << keys.error().message();
  }
}

TEST_F(RouteKeysTest, TargetsKeepTheirOrderOptionsAndPassword) {
  // edge-2 is written before edge-1, and the decoded list keeps that order rather than sorting by
  // name.
  auto keys = Decode(
      "health_endpoints: true\n"
      "probe_targets:\n"
      "  edge-2:\n"
      "    stat_url: https://edge2.example/stat\n"
      "    insecure: true\n"
      "    ca_file: @/pw\n"
      "  edge-1:\n"
      "    stat_url: http://edge1.example/stat\n"
      "    basic_auth: {username: u, password_file: @/pw-crlf}\n"
      "  edge-3:\n"
      "    stat_url: http://edge3.example/stat\n"
      "    basic_auth: {username: v, password_file: @/pw-two}\n");
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_TRUE(keys->health_endpoints);
  // probe turns on because probe_targets is present, whatever number of targets it holds.
  EXPECT_TRUE(keys->probe);
  ASSERT_EQ(keys->probe_targets.size(), 3u);
  const ProbeTarget& a = keys->probe_targets[0];
  EXPECT_EQ(a.name, "edge-2");
  EXPECT_EQ(a.stat_url, "https://edge2.example/stat");
  EXPECT_TRUE(a.options.insecure);
  // ca_file is kept as the expanded path; only password_file is read into the options.
  EXPECT_EQ(a.options.ca_file, Path("pw"));
  EXPECT_TRUE(a.options.username.empty());
  const ProbeTarget& b = keys->probe_targets[1];
  EXPECT_EQ(b.name, "edge-1");
  EXPECT_FALSE(b.options.insecure);
  EXPECT_EQ(b.options.username, "u");
  // The CRLF pair is dropped whole, leaving the bare password.
  EXPECT_EQ(b.options.password, "s3cret");
  // Only one line end is dropped: the rest belongs to the password.
  EXPECT_EQ(keys->probe_targets[2].options.password, "s3cret\n");
}

TEST_F(RouteKeysTest, AbsentOrNullKeysAskForNoRoute) {
  // A missing key, keys with null values, a root that is a sequence rather than a mapping, and an
  // explicit false all leave both routes off without an error.
  for (const char* text :
       {"port: 1\n", "probe_targets:\nhealth_endpoints:\n", "[1]\n", "health_endpoints: false\n"}) {
    auto keys = Decode(text);
    ASSERT_TRUE(keys.ok()) << text;
    EXPECT_FALSE(keys->probe) << text;
    EXPECT_FALSE(keys->health_endpoints) << text;
  }
  // An empty mapping still asks for the probe route, just with no targets to serve.
  auto empty = Decode("probe_targets: {}\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->probe);
  EXPECT_TRUE(empty->probe_targets.empty());
}

TEST(ProbeQueryTest, TargetNameFromTheQuery) {
  struct Case {
    const char* query;
    const char* name;   // or nullptr
    const char* error;  // when name is nullptr
  };
  // The key must match exactly, so Target and targets do not count, and an empty or absent value
  // reads as missing. Two target keys are refused even when equal. A bad percent escape anywhere
  // in the query makes it malformed, even in another key. Empty pairs are skipped, "+" decodes to
  // a space while %2B stays a plus, and the key itself is decoded before matching.
  const Case cases[] = {
      {"", nullptr, "Target parameter is missing"},
      {"target=", nullptr, "Target parameter is missing"},
      {"target", nullptr, "Target parameter is missing"},
      {"Target=a&targets=b", nullptr, "Target parameter is missing"},
      {"target=a&target=b", nullptr, "Target parameter is given more than once"},
      {"target=a&target=a", nullptr, "Target parameter is given more than once"},
      {"target=%zz", nullptr, "Malformed query"},
      {"target=a%", nullptr, "Malformed query"},
      {"%zz=1&target=a", nullptr, "Malformed query"},
      {"target=edge-1", "edge-1", nullptr},
      {"module=x&&target=edge-1&", "edge-1", nullptr},
      {"target=edge%201", "edge 1", nullptr},
      {"target=edge+1", "edge 1", nullptr},
      {"target=edge%2B1", "edge+1", nullptr},
      {"%74arget=a%26b%3Dc", "a&b=c", nullptr},
      {"target=http%3A%2F%2F127.0.0.1%3A1%2Fstat", "http://127.0.0.1:1/stat", nullptr},
  };
  for (const Case& c : cases) {
    auto name = ProbeTargetName(c.query);
    if (c.name != nullptr) {
      ASSERT_TRUE(name.ok()) << c.query << ": " << name.error().message();
      EXPECT_EQ(*name, c.name) << c.query;
    } else {
      ASSERT_FALSE(name.ok()) << c.query;
      EXPECT_EQ(name.error().message(), c.error) << c.query;
    }
  }
}

// Refused queries are answered before the middleware runs or anything is fetched; the echoed
// name is quoted, so a hostile name cannot shape the answer.
TEST(ProbeQueryTest, RefusalsAnswer400WithoutAdmittingOrFetching) {
  // The one configured target points at port 1, so any fetch would fail; the checks below show
  // none is tried.
  ProbeEndpoint probe({ProbeTarget{"edge-1", "http://127.0.0.1:1/stat", {}}});
  struct Case {
    const char* query;
    const char* body;
  };
  // A full URL is refused like any other unknown name, since only configured names are probed. The
  // echoed name escapes the newline, the quotes and the 0xFF byte.
  const Case cases[] = {
      {"", "Target parameter is missing\n"},
      {"target=edge-2", "Unknown target \"edge-2\"\n"},
      {"target=%3Cb%3E%0A%22x%22%FF", "Unknown target \"<b>\\n\\\"x\\\"\\xff\"\n"},
      {"target=edge-1&target=edge-1", "Target parameter is given more than once\n"},
      {"target=http%3A%2F%2F127.0.0.1%3A1%2Fstat", "Unknown target \"http://127.0.0.1:1/stat\"\n"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = "GET";
    r.path = "/probe";
    r.query = c.query;
    r.has_query = true;
    http::ResponseWriter w;
    int admitted = 0;
    // The middleware counts its calls and would refuse; admitted staying at zero shows the refusal
    // comes first.
    probe.Serve(w, r, [&](http::ResponseWriter&, const http::Request&) {
      ++admitted;
      return false;
    });
    EXPECT_EQ(w.Status(), 400) << c.query;
    EXPECT_EQ(w.BodyBytes(), c.body) << c.query;
    EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(admitted, 0) << c.query;
  }
}

// Arithmetic on the header's text: no clock is read, so the table is exact on any machine.
TEST(ProbeQueryTest, FetchLimitFollowsThePrometheusTimeout) {
  struct Case {
    const char* header;
    milliseconds limit;
  };
  // For headers from 1.25 to 10 seconds the limit is the header less half a second (10 gives 9500
  // ms, 1.25 gives 750 ms), while 0.4 is kept whole. Empty, 15, 10.5, zero, negative, non-numeric,
  // suffixed, nan and 1e300 headers all fall back to 10 seconds.
  const Case cases[] = {
      {"", milliseconds(10000)},      {"15", milliseconds(10000)}, {"10.5", milliseconds(10000)},
      {"10", milliseconds(9500)},     {"5", milliseconds(4500)},   {"1.25", milliseconds(750)},
      {"0.4", milliseconds(400)},     {"0", milliseconds(10000)},  {"-3", milliseconds(10000)},
      {"abc", milliseconds(10000)},   {"5s", milliseconds(10000)}, {"nan", milliseconds(10000)},
      {"1e300", milliseconds(10000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ProbeFetchLimit(c.header)), c.limit)
        << c.header;
  }
}

TEST(HealthRoutesTest, AnswersAndMethods) {
  http::Router router;
  platform::base::Status ready = platform::base::Error("failed to fetch stat data");
  // The lambda captures ready by reference and is called per request, so reassigning ready below
  // changes the /-/ready answer without registering again.
  RegisterHealthRoutes(router, [&] { return ready; });
  auto serve = [&](const char* method, const char* path) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    http::ResponseWriter w;
    router.Serve(w, r);
    return std::make_pair(w.Status(), w.BodyBytes());
  };
  // /-/healthy answers 200 whatever ready holds; HEAD is accepted like GET, and other methods get
  // 405.
  EXPECT_EQ(serve("GET", "/-/healthy"), std::make_pair(200, std::string("Healthy\n")));
  EXPECT_EQ(serve("HEAD", "/-/healthy").first, 200);
  // The readiness error's message follows "Not ready: " in the body.
  EXPECT_EQ(serve("GET", "/-/ready"),
            std::make_pair(503, std::string("Not ready: failed to fetch stat data\n")));
  ready = {};
  EXPECT_EQ(serve("GET", "/-/ready"), std::make_pair(200, std::string("Ready\n")));
  EXPECT_EQ(serve("HEAD", "/-/ready").first, 200);
  EXPECT_EQ(serve("POST", "/-/ready").first, 405);
  EXPECT_EQ(serve("DELETE", "/-/healthy").first, 405);
}

}  // namespace
}  // namespace marlquist::server
