#include <gtest/gtest.h>

#include <string>

#include "collector/status.h"
#include "platform/expo/body_writer.h"
#include "platform/expo/encoder.h"

namespace marlquist::collector {
namespace {

namespace expo = platform::expo;

std::string Scrape(const std::shared_ptr<exporter::Registry>& reg) {
  expo::Registry lib;
  EXPECT_TRUE(lib.Register(reg).ok());
  const expo::Gathered g = lib.Gather();
  EXPECT_FALSE(g.error());
  std::string body;
  auto w = expo::NewBodyWriter(expo::Encoding::kIdentity, body);
  EXPECT_TRUE(expo::Encode(g, expo::FormatKind::kText, *w).ok());
  return body;
}

TEST(Status, ReportsOneOnEveryScrape) {
  auto reg = std::make_shared<exporter::Registry>();
  RegisterStatusMetric(*reg);
  const std::string want =
      "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";
  EXPECT_EQ(Scrape(reg), want);
  EXPECT_EQ(Scrape(reg), want);
}

// A source that failed its fetch sends nothing; the status still comes, and sorts first.
class Silent final : public exporter::Metric {
 public:
  void Collect(expo::SampleSink&) override {}
};
class Streams final : public exporter::Metric {
 public:
  void Collect(expo::SampleSink& sink) override { base_.collect(sink, 2.5, "live", "cam"); }
  baseMetrics base_{"nginx_rtmp_stream_bw_video", "video", {"application", "stream"}};
};

TEST(Status, SitsBesideOtherSources) {
  auto reg = std::make_shared<exporter::Registry>();
  reg->Register(std::make_shared<Silent>());
  RegisterStatusMetric(*reg);
  EXPECT_EQ(Scrape(reg),
            "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\n"
            "exporter_status 1\n");

  auto with_streams = std::make_shared<exporter::Registry>();
  with_streams->Register(std::make_shared<Streams>());
  RegisterStatusMetric(*with_streams);
  const std::string body = Scrape(with_streams);
  EXPECT_LT(body.find("exporter_status 1"), body.find("nginx_rtmp_stream_bw_video"));
  EXPECT_NE(body.find("nginx_rtmp_stream_bw_video{application=\"live\",stream=\"cam\"} 2.5\n"),
            std::string::npos);
}

// A status with label names but no values is a programming fault; values are given in the
// order of the names and kept in name order.
TEST(Status, LabelValuesCheckedAndKeptInNameOrder) {
  auto s = NewStatus("x_status", "x help", {"a"});
  expo::SampleSink sink;
  EXPECT_DEATH(s->Collect(sink), "expected 1 label values but got 0");
  const baseMetrics base("y", "y help", {"b", "a"});
  base.collect(sink, 1, "vb", "va");
  ASSERT_EQ(sink.samples().size(), 1u);
  // Stored in label-name order: a, then b.
  EXPECT_EQ(sink.label_value(sink.samples()[0], 0), "va");
  EXPECT_EQ(sink.label_value(sink.samples()[0], 1), "vb");
}

}  // namespace
}  // namespace marlquist::collector
