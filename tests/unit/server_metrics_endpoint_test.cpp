/*
 * Checks the /metrics handler end to end. A fixture registry holds one collector whose size can be
 * set and which can be made to clash, Serve sends a GET through server::ServeMetrics, and the
 * tests read status, headers and body off the returned writer. Gunzip and Unzstd undo the two
 * content encodings, so compressed bodies can be compared byte for byte with the plain text
 * answer.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/metrics_endpoint.h"
#include "support/func_collector.h"

namespace marlquist::platform::expo {
namespace {

using testing_support::FuncCollector;

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Window bits 31 are 15 plus 16, which makes zlib accept only a gzip wrapper, so a bare deflate
  // or zlib body fails here.
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  // The loop stops on anything but Z_OK, and Z_STREAM_END is the only good exit; the check after
  // it also demands that no bytes trail the gzip stream.
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

std::string Unzstd(const std::string& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::string out;
  size_t rc = 1;
  // ZSTD_decompressStream returns 0 only once a frame is fully decoded and flushed, so the loop
  // goes on while input remains or the frame is unfinished.
  while (src.pos < src.size || rc != 0) {
    char buf[16384];
    ZSTD_outBuffer dst{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(d, &dst, &src);
    EXPECT_FALSE(ZSTD_isError(rc));
    if (ZSTD_isError(rc)) break;
    out.append(buf, dst.pos);
    // When all input is used, no output is made and the frame is still open, the body is
    // truncated; breaking here stops an endless loop and leaves the frame check below to fail.
    if (src.pos == src.size && dst.pos == 0 && rc != 0) break;
  }
  EXPECT_EQ(rc, 0u) << "frame incomplete";
  ZSTD_freeDCtx(d);
  return out;
}

class HandlerTest : public testing::Test {
 protected:
  HandlerTest() {
    // The lambda reads streams_ and duplicate_ on every gather, so a test may change them before
    // serving; the clashing sample repeats the live/stream0 labels with value 9.
    EXPECT_TRUE(reg_.Register(std::make_shared<FuncCollector>([this](SampleSink& s) {
                      for (int i = 0; i < streams_; ++i) {
                        const std::string name = "stream" + std::to_string(i);
                        s.AddGauge(desc_, i, std::vector<std::string_view>{"live", name});
                      }
                      if (duplicate_)
                        s.AddGauge(desc_, 9, std::vector<std::string_view>{"live", "stream0"});
                      s.AddGauge(status_, 1, {});
                    }))
                    .ok());
  }

  http::ResponseWriter Serve(std::vector<std::pair<std::string_view, std::string_view>> headers) {
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/metrics";
    r.headers = std::move(headers);
    http::ResponseWriter w;
    server::ServeMetrics(reg_, w, r);
    return w;
  }

  Desc desc_{"nginx_rtmp_stream_bytes", "bytes", {"application", "stream"}};
  Desc status_{"exporter_status", "exporter status", {}};
  Registry reg_;
  // 3000 series make the text body large and repetitive enough for the compression ratio check to
  // mean something.
  int streams_ = 3000;
  bool duplicate_ = false;
};

TEST_F(HandlerTest, DefaultsToTextWithoutCompression) {
  const http::ResponseWriter w = Serve({});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  // rfind at position 0 is a starts-with test: exporter_status is added last yet must open the
  // body.
  EXPECT_EQ(w.BodyBytes().rfind("# HELP exporter_status exporter status\n"
                                "# TYPE exporter_status gauge\nexporter_status 1\n",
                                0),
            0u);
}

TEST_F(HandlerTest, CompressedBodiesDecodeToTheSameText) {
  const std::string plain = Serve({}).BodyBytes();
  struct Case {
    const char* accept_encoding;
    const char* content_encoding;
  };
  // The second case picks zstd because its q of 0.9 beats gzip's 0.8; q=0 refuses gzip, so the
  // third answer is plain with no Content-Encoding.
  for (const Case& c :
       {Case{"gzip", "gzip"}, Case{"gzip;q=0.8, zstd;q=0.9", "zstd"}, Case{"gzip;q=0", ""}}) {
    for (int round = 0; round < 2; ++round) {  // the second round reuses pooled compressors
      const http::ResponseWriter w = Serve({{"Accept-Encoding", c.accept_encoding}});
      EXPECT_EQ(w.GetHeader("Content-Encoding"), c.content_encoding) << c.accept_encoding;
      const std::string body = w.BodyBytes();
      const std::string_view enc = c.content_encoding;
      const std::string decoded = enc == "gzip"   ? Gunzip(body)
                                  : enc == "zstd" ? Unzstd(body)
                                                  : body;
      EXPECT_EQ(decoded, plain) << c.accept_encoding;
      if (!enc.empty()) {
        EXPECT_LT(body.size(), plain.size() / 4);
      }
    }
  }
}

TEST_F(HandlerTest, DelimitedProtobufWhenAsked) {
  const http::ResponseWriter w =
      Serve({{"Accept",
              "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
              "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  // Offset 1 passes over the body's first byte; the 17 bytes compared are the two shown plus the
  // 15-letter family name, so exporter_status must be the first family written.
  EXPECT_EQ(w.BodyBytes().substr(1, 17), std::string("\x0a\x0f") + "exporter_status");
}

TEST_F(HandlerTest, GatherErrorAnswers500Uncompressed) {
  duplicate_ = true;
  streams_ = 1;
  http::ResponseWriter w;
  // A Content-Encoding set before the call must be gone from the error answer, even though the
  // request asks for gzip.
  w.SetHeader("Content-Encoding", "gzip");
  http::Request r;
  r.headers = {{"Accept-Encoding", "gzip"}};
  server::ServeMetrics(reg_, w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.BodyBytes(),
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"nginx_rtmp_stream_bytes\" { label:<name:\"application\" "
            "value:\"live\" > label:<name:\"stream\" value:\"stream0\" > gauge:<value:9 > } was "
            "collected before with the same name and label values\n");
}

}  // namespace
}  // namespace marlquist::platform::expo
