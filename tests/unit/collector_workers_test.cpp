#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "collector/fetch_stat.h"
#include "collector/nginx_rtmp_collector.h"
#include "collector/worker_fetch.h"
#include "collector/worker_merge.h"
#include "platform/expo/gathered.h"
#include "rtmpstat/stat_decoder.h"
#include "support/fixture.h"
#include "support/log_lines.h"
#include "support/stub_stat_server.h"

namespace marlquist::collector {
namespace {

using testing_support::Fixture;
using testing_support::stub::HttpReply;
using testing_support::stub::StubServer;

std::string Page(const std::string& name) {
  return Fixture("nginx-rtmp/workers", name + ".xml");
}

rtmpstat::RtmpStat Decode(const std::string& name, Detail detail = Detail::kBasic) {
  auto stat = rtmpstat::DecodeStat(Page(name), detail | Detail::kWorkers);
  EXPECT_TRUE(stat.ok()) << name;
  return stat.ok() ? std::move(*stat) : rtmpstat::RtmpStat{};
}

// The exposed streams of a record, one "app/stream clients in" per line, in order.
std::string Streams(const RtmpStat& stat) {
  std::string out;
  ForEachActiveStream(stat, [&](const ApplicationStat& app, const StreamStat& s) {
    out += fmt::format("{}/{} {} {}\n", app.Name, s.Name, s.Clients, s.BwIn);
  });
  return out;
}

// Pages captured from a three-worker server (see the fixtures' README), merged.
TEST(WorkerMerge, CapturedPages) {
  const std::string tv = "tv/t1 1 144696\ntv/t2 2 159384\ntv/t3 1 159384\n";
  const std::string rest = "live/s2 1 159384\nlive/s3 1 159384\n" + tv;
  // Streams in the order the lowest pid lists them: 10709 lists s1 after s2 and s3 while it
  // holds no publisher of it, first once the relay publishes it there.
  const std::string later = "live/s2 1 159384\nlive/s3 1 159384\nlive/s1 3 159384\n" + tv;
  struct Case {
    const char* what;
    std::vector<std::string> pages;
    int workers;
    int64_t naccepted;
    std::string streams;
  } cases[] = {
      {"disjoint: one worker holds every stream, two hold none",
       {"one-busy-10347", "one-busy-10346", "one-busy-10348"},
       3,
       10,
       "live/s1 3 147256\nlive/s2 1 147256\nlive/s3 1 147256\ntv/t1 1 147256\ntv/t2 2 147256\n"
       "tv/t3 1 146288\n"},
      // s1's publisher on 10710, its two players on 10709 under an unmarked stream.
      {"split between the publisher's and the players' worker",
       {"split-10709", "split-10710", "split-10711"},
       3,
       10,
       later},
      // The relay is a client on both sides; the fed side's bandwidth is the same stream again.
      {"auto-pushed relay",
       {"relay-10710", "relay-10709", "split-10711"},
       3,
       10,
       "live/s1 3 159384\n" + rest},
      {"a worker that never answers: s1's players alone make no active stream",
       {"split-10709", "split-10711"},
       2,
       9,
       rest},
      {"duplicate pids count once",
       {"split-10710", "split-10709", "split-10710", "split-10709"},
       2,
       10,
       later},
  };
  for (const Case& c : cases) {
    std::vector<RtmpStat> docs;
    for (const std::string& p : c.pages) docs.push_back(Decode(p));
    MergedStat m = MergeWorkers(std::move(docs));
    EXPECT_EQ(m.Workers, c.workers) << c.what;
    EXPECT_EQ(m.Stat.Naccepted, c.naccepted) << c.what;
    EXPECT_EQ(m.Stat.Uptime, 16) << c.what;
    // Ordered by pid, whatever the order of the answers.
    EXPECT_EQ(Streams(m.Stat), c.streams) << c.what;
  }
}

// With details, the relay is neither a publisher nor a client, and the bytes of the fed copy
// are not counted again; the application's client count leaves out both relay ends.
TEST(WorkerMerge, RelayWithDetails) {
  std::vector<RtmpStat> docs;
  docs.push_back(Decode("relay-10709", Detail::kStreams));
  docs.push_back(Decode("relay-10710", Detail::kStreams));
  const RtmpStat one = Decode("relay-10710", Detail::kStreams);
  MergedStat m = MergeWorkers(std::move(docs));
  const ApplicationStat& live = m.Stat.Servers.at(0).Applications.at(0);
  ASSERT_EQ(live.Name, "live");
  ASSERT_FALSE(live.Live.empty());
  const StreamStat& s1 = live.Live.front();
  ASSERT_EQ(s1.Name, "s1");
  ASSERT_TRUE(s1.Details);
  EXPECT_EQ(s1.Details->Publishers, 1);
  EXPECT_EQ(s1.Details->BytesIn, one.Servers[0].Applications[0].Live[0].Details->BytesIn);
  ASSERT_TRUE(s1.Details->Media);
  EXPECT_EQ(s1.Details->Media->VideoCodec, "H264");
  // 10709: s1 3 (one relay), s2 1, s3 1; 10710: s1 2 (one relay).
  EXPECT_EQ(live.LiveClients, 5);
}

// The decoder keeps the pid and counts relays without refusing anything new.
TEST(WorkerMerge, PidAndRelaysDecoded) {
  const RtmpStat fed = Decode("relay-10709");
  EXPECT_EQ(fed.Pid, 10709);
  const StreamStat& s1 = fed.Servers[0].Applications[0].Live[0];
  EXPECT_EQ(s1.Relays, 1);
  EXPECT_EQ(s1.RelayPublishers, 1);
  EXPECT_FALSE(s1.LocalPublisher);
  // A single page's decode reads neither: its clients are exposed as they are listed.
  auto single = rtmpstat::DecodeStat(Page("relay-10709"));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->Pid, 10709);
  EXPECT_EQ(single->Servers[0].Applications[0].Live[0].Relays, 0);
  for (const rtmpstat::ApplicationStat& app : single->Servers[0].Applications) {
    EXPECT_TRUE(app.Idle.empty()) << app.Name;
  }
  for (const char* doc : {"<rtmp><pid>x</pid></rtmp>", "<rtmp><pid>-</pid></rtmp>",
                          "<rtmp><pid>0000000000000000000000000007</pid></rtmp>"}) {
    auto stat = rtmpstat::DecodeStat(doc);
    ASSERT_TRUE(stat.ok()) << doc;
    EXPECT_FALSE(stat->Pid.has_value()) << doc;
  }
}

// A stub that answers the pages in turn, one per connection.
struct Rotating {
  explicit Rotating(std::vector<std::string> pages)
      : pages(std::move(pages)), stub([this](const std::string&) {
          const size_t i = turn.fetch_add(1) % this->pages.size();
          return HttpReply(200, this->pages[i]);
        }) {}
  std::vector<std::string> pages;
  std::atomic<size_t> turn{0};
  StubServer stub;
};

fetch::StatFetcher FreshFetcher(const StubServer& stub) {
  fetch::FetchOptions fresh;
  fresh.fresh_connection = true;
  return fetch::StatFetcher(stub.Url("/stat"), fresh);
}

TEST(WorkerFetch, StopsOnceEveryWorkerAnswered) {
  logger::SetThreshold(logger::Level::kError);  // no HTTPS warning per fetch
  Rotating r({Page("split-10709"), Page("split-10709"), Page("split-10710"), Page("split-10711")});
  auto fetcher = FreshFetcher(r.stub);
  auto got = FetchWorkers(fetcher, Detail::kBasic, 3, fetch::kFetchTimeout);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Merged.Workers, 3);
  EXPECT_EQ(got->Merged.Pids, (std::vector<int64_t>{10709, 10710, 10711}));
  EXPECT_LE(got->Fetches, 4 + kMaxParallelFetches);  // those in flight when the last answered
}

// A worker that never answers: the budget is spent and what was merged is served.
TEST(WorkerFetch, MissingWorkerSpendsTheBudget) {
  Rotating r({Page("split-10709"), Page("split-10710")});
  auto fetcher = FreshFetcher(r.stub);
  auto got = FetchWorkers(fetcher, Detail::kBasic, 3, fetch::kFetchTimeout);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Merged.Workers, 2);
  EXPECT_EQ(got->Fetches, 3 * kFetchesPerWorker);
  EXPECT_EQ(r.stub.connections(), 3 * kFetchesPerWorker);
}

// One refused document refuses the scrape.
TEST(WorkerFetch, RefusedDocumentRefusesTheScrape) {
  Rotating r({Page("split-10709"), "<rtmp><pid>7</pid><uptime>x</uptime></rtmp>"});
  auto fetcher = FreshFetcher(r.stub);
  auto got = FetchWorkers(fetcher, Detail::kBasic, 3, fetch::kFetchTimeout);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kErrFetchDecode)) << got.error().message();
}

TEST(WorkerFetch, SettingBounds) {
  auto log = testing_support::CaptureLog();
  EXPECT_EQ(NginxWorkersSetting(1), 1);
  EXPECT_EQ(NginxWorkersSetting(kMaxNginxWorkers), kMaxNginxWorkers);
  for (int64_t bad : {int64_t{0}, int64_t{-3}, int64_t{kMaxNginxWorkers + 1}}) {
    EXPECT_EQ(NginxWorkersSetting(bad), 1);
  }
  EXPECT_EQ(log->Count("nginx_workers must be between 1 and 64"), 3u);
  logger::InitDefaultLog();
}

// A single-fetch scrape warns once per change of the answering worker, naming both pids.
TEST(PidChange, WarnsOncePerChange) {
  const std::string a = Page("split-10709"), b = Page("split-10710");
  const std::string none = "<rtmp><uptime>1</uptime></rtmp>";
  Rotating r({a, a, b, b, none, b, a});
  auto log = testing_support::CaptureLog();
  NginxRtmpCollector collector(r.stub.Url("/stat"));
  for (int i = 0; i < 7; ++i) {
    platform::expo::Gathered g;
    collector.Collect(g.sink());
    g.Finish();
  }
  EXPECT_EQ(log->Count("each NGINX worker reports only its own streams"), 2u);
  EXPECT_EQ(log->Count("worker pid 10710 after worker pid 10709"), 1u);
  EXPECT_EQ(log->Count("worker pid 10709 after worker pid 10710"), 1u);
  EXPECT_EQ(log->Count("\"NGINX with several workers\" in the README"), 2u);
  logger::InitDefaultLog();
}

}  // namespace
}  // namespace marlquist::collector
