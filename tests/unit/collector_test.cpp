#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "collector/nginx_rtmp_collector.h"
#include "collector/status.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "platform/expo/encoder.h"
#include "platform/expo/gathered.h"
#include "platform/expo/registry.h"
#include "rtmpstat/stat_decoder.h"
#include "support/fixture.h"
#include "support/stub_stat_server.h"

namespace marlquist::collector {
namespace {

using platform::base::Result;
using platform::expo::Gathered;
using testing_support::Fixture;
using testing_support::stub::HttpReply;
using testing_support::stub::StubServer;

// One line per exposed sample, in the gathered order: name{label="value",...} value.
std::string Render(const Gathered& g) {
  std::string out;
  for (const auto& family : g.families()) {
    for (uint32_t index : family.samples) {
      const auto& s = g.sample(index);
      out += family.name;
      const auto& labels = s.desc->sorted_labels();
      for (size_t i = 0; i < labels.size(); ++i) {
        out += fmt::format("{}{}=\"{}\"", i == 0 ? "{" : ",", labels[i], g.label_value(s, i));
      }
      out += fmt::format("{} {}\n", labels.empty() ? "" : "}", s.value);
    }
  }
  return out;
}

Gathered Send(const std::string& body, Detail detail = Detail::kBasic) {
  Result<RtmpStat> stat = DecodeStat(body, detail);
  EXPECT_TRUE(stat.ok()) << stat.error().message();
  // The gathered families point at the collector's descriptors, so it outlives them.
  static const NginxRtmpCollector collector("http://127.0.0.1:1/stat");
  Gathered g;
  if (stat.ok()) collector.Send(*stat, g.sink());
  g.Finish();
  return g;
}

// The documents captured from a real server give exactly the samples in their golden files.
TEST(Collector, RealServerDocuments) {
  for (const char* name :
       {"stat-00-idle-fresh", "stat-01-one-stream-one-publisher",
        "stat-02-three-streams-two-apps-two-players", "stat-05-escaped-name-and-flv1"}) {
    Gathered g = Send(Fixture("nginx-rtmp", std::string(name) + ".xml"));
    EXPECT_FALSE(g.error().has_value()) << name;
    EXPECT_EQ(Render(g), Fixture("nginx-rtmp", std::string(name) + ".samples")) << name;
  }
}

// The text body of /metrics as the server wires the registries, fetched from a stub upstream.
std::string MetricsBody(const std::string& stat_body) {
  StubServer stub([&](const std::string&) { return HttpReply(200, stat_body); });
  auto reg = std::make_shared<exporter::Registry>();
  reg->Register(NewNginxRtmpCollector(stub.Url("/stat")));
  RegisterStatusMetric(*reg);
  platform::expo::Registry prom;
  EXPECT_TRUE(prom.Register(reg).ok());
  Gathered g = prom.Gather();
  std::string out;
  auto w = platform::expo::NewBodyWriter(platform::expo::Encoding::kIdentity, out);
  EXPECT_TRUE(platform::expo::Encode(g, platform::expo::FormatKind::kText, *w).ok());
  EXPECT_TRUE(w->Close().ok());
  return out;
}

// Without new configuration every fixture gives, byte for byte, the body recorded in its
// .metrics file; a fixture without one fails, so that a new capture is not left out.
TEST(Collector, GoldenBodiesOfEveryFixture) {
  logger::SetThreshold(logger::Level::kError);  // no HTTPS warning on standard error
  int seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(MQ_TEST_FIXTURES) + "/nginx-rtmp")) {
    if (entry.path().extension() != ".xml") continue;
    ++seen;
    std::filesystem::path golden = entry.path();
    golden.replace_extension(".metrics");
    ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
    EXPECT_EQ(MetricsBody(Fixture("nginx-rtmp", entry.path().filename().string())),
              Fixture("nginx-rtmp", golden.filename().string()))
        << entry.path();
  }
  EXPECT_GE(seen, 4);
  logger::InitDefaultLog();
}

// With stream details every real capture gives, besides its default samples, exactly the
// series recorded in its .details file (checked by hand against the capture).
TEST(Collector, StreamDetailsOfRealCaptures) {
  for (const char* name :
       {"stat-00-idle-fresh", "stat-01-one-stream-one-publisher",
        "stat-02-three-streams-two-apps-two-players", "stat-05-escaped-name-and-flv1"}) {
    const std::string stem(name);
    Gathered g = Send(Fixture("nginx-rtmp", stem + ".xml"), Detail::kStreams);
    EXPECT_FALSE(g.error().has_value()) << name;
    const std::string samples = Fixture("nginx-rtmp", stem + ".samples");
    std::string got = Render(g);
    // Render lists families by name; put the default lines first, as the two files are.
    std::string base, details;
    for (size_t at = 0; at < got.size();) {
      const size_t end = got.find('\n', at) + 1;
      const std::string line = got.substr(at, end - at);
      const bool is_default = samples.find(line) != std::string::npos;
      (is_default ? base : details) += line;
      at = end;
    }
    EXPECT_EQ(base, samples) << name;
    EXPECT_EQ(details, Fixture("nginx-rtmp", stem + ".details")) << name;
  }
}

// Through the registries as the server wires them, with exporter metrics on: the figures about
// each fetch are sent also when it fails, and each failure counts under its cause.
TEST(Collector, FetchFiguresByCause) {
  logger::SetThreshold(logger::Level::kError);
  std::atomic<int> turn{0};
  StubServer stub([&](const std::string&) {
    switch (turn.load()) {
      case 0:
        return HttpReply(200, "<rtmp/>");
      case 1:
        return HttpReply(503, "busy");
      case 2:
        return HttpReply(200, "<rtmp><uptime>1.5</uptime></rtmp>");
      default: {  // the body breaks off: more announced than sent
        testing_support::stub::StubReply r = HttpReply(200, "<rtmp>");
        r.head = "HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\n<rtmp>";
        r.close = true;
        return r;
      }
    }
  });
  auto figures = [](NginxRtmpCollector& collector) {
    Gathered g;
    ::testing::internal::CaptureStdout();
    collector.Collect(g.sink());
    ::testing::internal::GetCapturedStdout();
    g.Finish();
    std::string out;
    std::istringstream lines(Render(g));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("nginx_rtmp_up ") || line.starts_with("nginx_rtmp_scrape_errors")) {
        out += line + "\n";
      } else if (line.starts_with("nginx_rtmp_scrape_duration_seconds ")) {
        const double v = std::stod(line.substr(line.find(' ')));
        EXPECT_TRUE(v >= 0 && v < 60) << line;
      }
    }
    return out;
  };
  auto want = [](int up, int request, int status, int body, int decode) {
    return fmt::format(
        "nginx_rtmp_scrape_errors_total{{cause=\"body\"}} {}\n"
        "nginx_rtmp_scrape_errors_total{{cause=\"decode\"}} {}\n"
        "nginx_rtmp_scrape_errors_total{{cause=\"request\"}} {}\n"
        "nginx_rtmp_scrape_errors_total{{cause=\"status\"}} {}\n"
        "nginx_rtmp_up {}\n",
        body, decode, request, status, up);
  };
  NginxRtmpCollector collector(stub.Url("/stat"));
  collector.Enable({.ExporterMetrics = true, .StreamDetails = false});
  EXPECT_EQ(figures(collector), want(1, 0, 0, 0, 0));  // every cause from the first scrape
  turn = 1;
  EXPECT_EQ(figures(collector), want(0, 0, 1, 0, 0));
  turn = 2;
  EXPECT_EQ(figures(collector), want(0, 0, 1, 0, 1));
  turn = 3;
  EXPECT_EQ(figures(collector), want(0, 0, 1, 1, 1));
  turn = 0;
  EXPECT_EQ(figures(collector), want(1, 0, 1, 1, 1));

  // Nothing listens on the port of a server that has gone.
  std::string gone;
  {
    StubServer closed([](const std::string&) { return HttpReply(200, ""); });
    gone = closed.Url("/stat");
  }
  NginxRtmpCollector refused(gone);
  refused.Enable({.ExporterMetrics = true, .StreamDetails = false});
  EXPECT_EQ(figures(refused), want(0, 1, 0, 0, 0));
  EXPECT_EQ(figures(refused), want(0, 2, 0, 0, 0));
  logger::InitDefaultLog();
}

TEST(Collector, ValuesAndLabelsAsDecoded) {
  Gathered g = Send(
      "<rtmp><uptime>-5</uptime><bytes_out>9007199254740993</bytes_out>"
      "<server><application><name>a</name><nclients>3</nclients><live><nclients>3</nclients>"
      "<stream><name>\r\ns\r\n</name><nclients>7</nclients><active/></stream></live>"
      "<active><stream><name>s</name><client/><client/><client/></stream></active>"
      "</application></server></rtmp>");
  EXPECT_EQ(Render(g),
            "nginx_rtmp_accepted_connections_total 0\n"
            "nginx_rtmp_bandwidth_in_bytes_per_second 0\n"
            "nginx_rtmp_bandwidth_out_bytes_per_second 0\n"
            "nginx_rtmp_bytes_in_total 0\n"
            "nginx_rtmp_bytes_out_total 9007199254740992\n"  // beyond 2^53 precision is lost
            "nginx_rtmp_clients{application=\"a\",stream=\"\ns\n\"} 0\n"
            "nginx_rtmp_clients{application=\"a\",stream=\"s\"} 3\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"\ns\n\","
            "type=\"audio\"} 0\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"\ns\n\","
            "type=\"in\"} 0\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"\ns\n\","
            "type=\"out\"} 0\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"\ns\n\","
            "type=\"video\"} 0\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"s\","
            "type=\"audio\"} 0\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"s\","
            "type=\"in\"} 0\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"s\","
            "type=\"out\"} 0\n"
            "nginx_rtmp_stream_bandwidth_bytes_per_second{application=\"a\",stream=\"s\","
            "type=\"video\"} 0\n"
            "nginx_rtmp_uptime_seconds -5\n");
}

TEST(Collector, DuplicateStreamGivesFiveErrors) {
  const std::string server =
      "<server><application><name>live</name><live><stream><name>s</name><bw_in>{}</bw_in>"
      "<active/></stream></live></application></server>";
  Gathered g = Send("<rtmp>" + fmt::format(fmt::runtime(server), 1) +
                    fmt::format(fmt::runtime(server), 2) + "</rtmp>");
  ASSERT_TRUE(g.error().has_value());
  const std::string& text = g.error()->message();
  EXPECT_EQ(text.rfind("5 error(s) occurred:", 0), 0u) << text;
  size_t lines = 0, dup = 0;
  for (size_t at = text.find("\n* "); at != std::string::npos; at = text.find("\n* ", at + 1)) {
    ++lines;
  }
  const std::string was = "was collected before with the same name and label values";
  for (size_t at = text.find(was); at != std::string::npos; at = text.find(was, at + 1)) ++dup;
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(dup, 5u);
  // The first stream's samples are the ones exposed.
  EXPECT_NE(Render(g).find("type=\"in\"} 1\n"), std::string::npos);
  EXPECT_EQ(Render(g).find("type=\"in\"} 2\n"), std::string::npos);
}

// Through the registries as the server wires them: a failed fetch leaves only exporter_status
// and one line on standard output.
TEST(Collector, FailedFetchSendsNothing) {
  logger::SetThreshold(logger::Level::kError);  // no HTTPS warning on standard error
  StubServer stub([](const std::string&) { return HttpReply(404, "gone"); });
  auto reg = std::make_shared<exporter::Registry>();
  reg->Register(NewNginxRtmpCollector(stub.Url("/stat")));
  RegisterStatusMetric(*reg);
  platform::expo::Registry prom;
  ASSERT_TRUE(prom.Register(reg).ok());

  ::testing::internal::CaptureStdout();
  Gathered g = prom.Gather();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Error fetching NGINX-RTMP status: unexpected status code from " +
                     stub.Url("/stat") + ": 404\n");
  EXPECT_FALSE(g.error().has_value());
  EXPECT_EQ(Render(g), "exporter_status 1\n");
  logger::InitDefaultLog();
}

TEST(Collector, ConcurrentCollects) {
  logger::SetThreshold(logger::Level::kError);
  const std::string body = Fixture("nginx-rtmp", "stat-05-escaped-name-and-flv1.xml");
  StubServer stub([&](const std::string&) { return HttpReply(200, body); });
  // Default: 6 + 5 per stream. Opt-in: 6 fetch figures more, and for each of the 4 streams 7
  // figures, the info and 5 media gauges, and the 2 applications' clients.
  for (const auto& [switches, want] :
       {std::pair{CollectorSwitches{}, 6 + 5 * 4},
        std::pair{CollectorSwitches{true, true}, 6 + 5 * 4 + 6 + 13 * 4 + 2}}) {
    NginxRtmpCollector collector(stub.Url("/stat"));
    collector.Enable(switches);
    std::atomic<int> complete{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 5; ++j) {
          Gathered g;
          collector.Collect(g.sink());
          g.Finish();
          if (g.sink().samples().size() == static_cast<size_t>(want) && !g.error()) ++complete;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(complete, 20) << want;
  }
  logger::InitDefaultLog();
}

}  // namespace
}  // namespace marlquist::collector
