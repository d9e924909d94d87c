#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "collector/fetch_stat.h"
#include "collector/nginx_rtmp_collector.h"
#include "fetch/fetcher.h"
#include "fetch/redacted_url.h"
#include "logger/logger.h"
#include "support/fixture.h"
#include "support/log_lines.h"
#include "support/stub_stat_server.h"

namespace marlquist::collector {
namespace {

using fetch::StatFetcher;
using platform::base::Result;
using rtmpstat::RtmpStat;
using std::chrono::milliseconds;
using testing_support::Fixture;
using testing_support::stub::HttpReply;
using testing_support::stub::StubReply;
using testing_support::stub::StubServer;

Result<RtmpStat> Fetch(const StatFetcher& fetcher) {
  return FetchStat(fetcher, rtmpstat::Detail::kBasic);
}

const std::string& Fixture() {
  static const std::string body = Fixture("nginx-rtmp", "stat-01-one-stream-one-publisher.xml");
  return body;
}

// The whole answer only after `delay`.
StubReply Delayed(milliseconds delay) {
  StubReply r;
  r.delay = delay;
  r.tail = HttpReply(200, Fixture()).head;
  return r;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetFormatter(std::make_unique<testing_support::LevelAndMessage>());
    logger::SetOutput(log_);
  }
  void TearDown() override { logger::InitDefaultLog(); }
  std::shared_ptr<testing_support::LogLines> log_ = std::make_shared<testing_support::LogLines>();
};

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// libcurl's own figure in "... Operation timed out after <ms> milliseconds with ...": how long
// it had waited when it gave up. -1 when the text has none.
long TimedOutAfterMs(const std::string& text) {
  const std::string mark = "Operation timed out after ";
  const size_t at = text.find(mark);
  if (at == std::string::npos) return -1;
  const size_t from = at + mark.size();
  const size_t to = text.find_first_not_of("0123456789", from);
  if (to == from || to == std::string::npos || text.compare(to, 13, " milliseconds") != 0) {
    return -1;
  }
  return std::stol(text.substr(from, to - from));
}

TEST_F(FetchTest, DecodesTheBody) {
  StubServer stub([](const std::string&) { return HttpReply(200, Fixture()); });
  Result<RtmpStat> r = Fetch(StatFetcher(stub.Url("/stat")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->BwIn, 102296);
  ASSERT_EQ(r->Servers.at(0).Applications.at(0).Live.size(), 1u);
  EXPECT_EQ(r->Servers[0].Applications[0].Live[0].BwVideo, 76184);
}

TEST_F(FetchTest, Failures) {
  // A port that refuses: bind one, learn its number, close it.
  std::string refused;
  {
    StubServer closed([](const std::string&) { return StubReply{}; });
    refused = closed.Url("/stat");
  }
  StubServer stub([](const std::string& path) -> StubReply {
    if (path == "/missing") return HttpReply(404, "not here");
    if (path == "/teapot-redirect") return HttpReply(302, "", "");  // no Location: final
    if (path == "/loop") return HttpReply(302, "moved", "Location: /loop\r\n");
    if (path == "/slow-head") return Delayed(milliseconds(2000));
    if (path == "/slow-body") {
      StubReply r = HttpReply(200, Fixture());
      r.tail = r.head.substr(r.head.size() - 10);
      r.head.resize(r.head.size() - 10);
      r.delay = milliseconds(2000);
      return r;
    }
    if (path == "/short") {
      StubReply r = HttpReply(200, Fixture());
      r.head.resize(r.head.size() - 100);
      r.close = true;
      return r;
    }
    if (path == "/short-and-bad") {
      StubReply r;
      r.head = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<rtmp><x></y>";
      r.close = true;
      return r;
    }
    if (path == "/bad") return HttpReply(200, "<rtmp><uptime>x</uptime></rtmp>");
    if (path == "/empty") return HttpReply(200, "");
    return HttpReply(500, "");
  });
  const struct {
    std::string url, want;  // want: the start of the error text
  } cases[] = {
      {stub.Url("/missing"), "unexpected status code from " + stub.Url("/missing") + ": 404"},
      {stub.Url("/teapot-redirect"),
       "unexpected status code from " + stub.Url("/teapot-redirect") + ": 302"},
      {refused, "failed to fetch stat data from " + refused + ": "},
      {stub.Url("/loop"), "failed to fetch stat data from " + stub.Url("/loop") + ": "},
      {stub.Url("/slow-head"),
       "failed to fetch stat data from " + stub.Url("/slow-head") + ": Operation timed out"},
      {stub.Url("/slow-body"),
       "failed to read response body from " + stub.Url("/slow-body") + ": Operation timed out"},
      {stub.Url("/short"), "failed to read response body from " + stub.Url("/short") + ": "},
      {stub.Url("/short-and-bad"),
       "failed to read response body from " + stub.Url("/short-and-bad") + ": "},
      {stub.Url("/bad"), "failed to unmarshal XML from " + stub.Url("/bad") +
                             ": line 1: <uptime>: invalid integer \"x\": invalid syntax"},
      {stub.Url("/empty"),
       "failed to unmarshal XML from " + stub.Url("/empty") + ": line 1: unexpected end of input"},
      {"ftp://127.0.0.1/stat", "failed to fetch stat data from ftp://127.0.0.1/stat: "},
      {"not a url", "failed to fetch stat data from not a url: "},
      // TLS against a plain server: the handshake fails, a fetch error.
      {"https://127.0.0.1:" + stub.Url("").substr(17) + "/stat", "failed to fetch stat data from"},
  };
  for (const auto& c : cases) {
    Result<RtmpStat> r = Fetch(StatFetcher(c.url, milliseconds(500)));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(StartsWith(r.error().message(), c.want)) << r.error().message();
  }
}

TEST_F(FetchTest, RedirectsFollowedUpToTenRequests) {
  StubServer stub([](const std::string& path) -> StubReply {
    if (path == "/stat") return HttpReply(200, Fixture());
    const int hop = std::stoi(path.substr(1));  // "/N" redirects N more times
    return HttpReply(
        hop == 0 ? 307 : 301, "moved",
        "Location: /" + (hop == 0 ? std::string("stat") : std::to_string(hop - 1)) + "\r\n");
  });
  // "/8" answers with 9 redirects, and the tenth request gets the page.
  Result<RtmpStat> r = Fetch(StatFetcher(stub.Url("/8")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Uptime, 14);
  EXPECT_EQ(stub.requests(), 10);
  // One more redirect is one too many.
  Result<RtmpStat> over = Fetch(StatFetcher(stub.Url("/9")));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(StartsWith(over.error().message(), "failed to fetch stat data from"))
      << over.error().message();
  EXPECT_EQ(stub.requests(), 20);
}

TEST_F(FetchTest, ReusesConnectionsAndAllowsConcurrentFetches) {
  StubServer stub([](const std::string&) { return HttpReply(200, Fixture()); });
  StatFetcher fetcher(stub.Url("/stat"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fetch(fetcher).ok());
  EXPECT_EQ(stub.connections(), 1);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) good += Fetch(fetcher).ok() ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 40);
  EXPECT_LE(stub.connections(), 9);
}

TEST_F(FetchTest, OptionsOpenFreshConnectionsAndSendCredentials) {
  StubServer stub([](const std::string&) { return HttpReply(200, Fixture()); });
  fetch::FetchOptions options;
  options.fresh_connection = true;
  options.username = "scraper";
  options.password = "s3cret:x";
  StatFetcher fetcher(stub.Url("/stat"), options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fetch(fetcher).ok());
  EXPECT_EQ(stub.connections(), 3);
  EXPECT_NE(stub.last_head().find("\r\nAuthorization: Basic c2NyYXBlcjpzM2NyZXQ6eA==\r\n"),
            std::string::npos)
      << stub.last_head();

  // Without credentials no Authorization header is sent.
  ASSERT_TRUE(Fetch(StatFetcher(stub.Url("/stat"))).ok());
  EXPECT_EQ(stub.last_head().find("Authorization"), std::string::npos);
}

// Shown by the order in which two fetches of a page that never comes give up: one held to a
// caller's limit of 200 ms by a fetcher whose own limit is a minute, one held only to its
// fetcher's own 5 s. The first must end first, however busy the machine.
TEST_F(FetchTest, ACallersLimitShortensTheFetchersOwn) {
  StubServer stub([](const std::string&) { return Delayed(milliseconds(120000)); });
  struct Discard final : fetch::BodySink {
    void Feed(std::string_view) override {}
  };
  std::atomic<int> ended{0};
  int callers_rank = 0;
  platform::base::Status callers;
  std::thread held([&] {
    Discard sink;
    callers = StatFetcher(stub.Url("/stat"), milliseconds(60000)).Fetch(sink, milliseconds(200));
    callers_rank = ++ended;
  });
  Discard sink;
  const platform::base::Status own = StatFetcher(stub.Url("/stat"), milliseconds(5000)).Fetch(sink);
  const int owns_rank = ++ended;
  held.join();
  EXPECT_EQ(callers_rank, 1);
  EXPECT_EQ(owns_rank, 2);
  const platform::base::Status* const both[] = {&callers, &own};
  for (const platform::base::Status* st : both) {
    ASSERT_FALSE(st->ok());
    EXPECT_EQ(st->error().code(), fetch::kErrFetchRequest);
    EXPECT_NE(st->error().message().find("timed out"), std::string::npos) << st->error().message();
  }
}

TEST_F(FetchTest, WarnsOnEveryPlainFetchAndLogsTheBodyAtDebug) {
  StubServer stub([](const std::string&) { return HttpReply(200, Fixture()); });
  StatFetcher plain(stub.Url("/stat"));
  ASSERT_TRUE(Fetch(plain).ok());
  ASSERT_TRUE(Fetch(plain).ok());
  EXPECT_EQ(log_->Count("statURL must use HTTPS"), 2u);
  EXPECT_EQ(log_->Count("Nginx 状态数据"), 0u);

  // The scheme is compared byte for byte: capitals warn too; a secure URL does not.
  (void)Fetch(StatFetcher("HTTPS://127.0.0.1:1/stat", milliseconds(200)));
  EXPECT_EQ(log_->Count("statURL must use HTTPS"), 3u);
  (void)Fetch(StatFetcher("https://127.0.0.1:1/stat", milliseconds(200)));
  EXPECT_EQ(log_->Count("statURL must use HTTPS"), 3u);

  logger::SetThreshold(logger::Level::kDebug);
  ASSERT_TRUE(Fetch(plain).ok());
  const std::string line = "debug: Nginx 状态数据: " + Fixture();
  EXPECT_NE(std::find(log_->got.begin(), log_->got.end(), line), log_->got.end());
}

// A body that keeps coming fast is cut at the limit too, with libcurl's words for it, whether
// libcurl or the body callback notices first; never before the limit.
TEST_F(FetchTest, EndlessBodyIsCutAtTheLimit) {
  StubServer stub([](const std::string& path) -> StubReply {
    StubReply r;
    r.head = "HTTP/1.1 200 OK\r\n";
    if (path == "/sized") r.head += "Content-Length: 4000000000\r\n";
    r.head += "Connection: close\r\n\r\n<rtmp>";
    std::string& piece = r.tail;
    while (piece.size() < 64 * 1024) piece += "<a/><b x='1'/>";
    r.repeat = 60'000;  // some 4 GB
    r.close = true;
    return r;
  });
  const struct {
    std::string path, size;  // size: how the total reads in the text
  } cases[] = {{"/sized", " out of 4000000000"}, {"/unsized", ""}};
  for (const auto& c : cases) {
    Result<RtmpStat> r = Fetch(StatFetcher(stub.Url(c.path), milliseconds(300)));
    ASSERT_FALSE(r.ok()) << c.path;
    // "...: Operation timed out after <ms> milliseconds with <n>[ out of <total>] bytes received"
    const std::string text = r.error().message();
    const std::string head =
        "failed to read response body from " + stub.Url(c.path) + ": Operation timed out after ";
    ASSERT_TRUE(StartsWith(text, head)) << text;
    const long ms = TimedOutAfterMs(text);
    const size_t with = text.find(" milliseconds with ");
    ASSERT_TRUE(ms >= 0 && with != std::string::npos) << text;
    std::string rest = text.substr(with);
    rest.erase(0, rest.find_first_not_of("0123456789", 19));
    EXPECT_EQ(rest, c.size + " bytes received") << text;
    // Cut at its own limit: never before it, and not at the default one.
    EXPECT_GE(ms, 300) << text;
    EXPECT_LT(ms, 10'000) << text;
  }
}

// The real limit, once: the server answers after 11 seconds, the fetch gives up at 10. That it
// gave up before the answer came shows the limit is under 11 s; libcurl's figure in the text,
// as in the end-to-end suite, shows it waited the ten seconds (10000 to 10999 ms).
TEST_F(FetchTest, DefaultTimeLimitIsTenSeconds) {
  StubServer stub([](const std::string&) -> StubReply { return Delayed(milliseconds(11000)); });
  Result<RtmpStat> r = Fetch(StatFetcher(stub.Url("/stat")));
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().message();
  EXPECT_TRUE(StartsWith(
      text, "failed to fetch stat data from " + stub.Url("/stat") + ": Operation timed out after "))
      << text;
  const long ms = TimedOutAfterMs(text);
  EXPECT_GE(ms, 10'000) << text;
  EXPECT_LT(ms, 11'000) << text;
}

}  // namespace
}  // namespace marlquist::collector

namespace marlquist::collector {
namespace {

TEST(RedactedUrlTest, HidesOnlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:pw@host:8080/stat", "http://user:xxxxx@host:8080/stat"},
      {"https://user:p@ss@host/stat?x=a@b", "https://user:xxxxx@host/stat?x=a@b"},
      {"http://user@host/stat", "http://user@host/stat"},
      {"http://host/stat?u=a:b@c", "http://host/stat?u=a:b@c"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch::RedactedUrl(c.url), c.shown) << c.url;
}

TEST(ReadyTest, TheReasonNamesTheUrlWithoutItsPassword) {
  NginxRtmpCollector collector("http://scraper:hunter2@127.0.0.1:1/stat", milliseconds(500));
  const platform::base::Status st = collector.Ready();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("http://scraper:xxxxx@127.0.0.1:1/stat"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace marlquist::collector
