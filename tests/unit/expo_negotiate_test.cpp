/*
 * Table tests for content negotiation. NegotiateFormat maps an Accept header to a Format with a
 * content type and FormatKind, and ParseAccept exposes the parsed media ranges in visiting order.
 * NegotiateEncoding and ParseAcceptEncoding choose a compression from one or more Accept-Encoding
 * lines. Expected content types always carry an escaping parameter, echoed from the chosen range
 * when valid and otherwise escaping=underscores.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/expo/negotiate.h"

namespace marlquist::platform::expo {
namespace {

// The answer for empty, unsupported or unparsable requests, as the table shows.
constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelim =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";
// Stops at "encoding=" so each case appends the encoding it wants.
constexpr const char* kProtoRange =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";

struct AcceptCase {
  std::string accept;
  std::string content_type;
  FormatKind kind;
};

// Cases show that json, a protobuf range without proto=, OpenMetrics-only requests and text
// version 1.0.0 all fall back to kText. An unknown escaping value is replaced by underscores.
TEST(NegotiateFormat, Table) {
  const std::string om =
      "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q="
      "0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
  const std::vector<AcceptCase> cases = {
      {"", kText, FormatKind::kText},
      // What Prometheus 2 sends by default, and led by the protobuf range.
      {om, kText, FormatKind::kText},
      {std::string(kProtoRange) + "delimited," + om, kDelim, FormatKind::kProtoDelimited},
      {"text/plain;version=0.0.4;q=1,*/*;q=0.1", kText, FormatKind::kText},
      // Prometheus 3.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,text/"
       "plain;version=1.0.0;escaping=allow-utf-8;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8", FormatKind::kText},
      {"text/plain;version=0.0.4;escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8", FormatKind::kText},
      {"text/plain;version=0.0.4;escaping=bogus", kText, FormatKind::kText},
      {"text/plain;escaping=dots;q=0.9,*/*;escaping=values;q=0.1",
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots", FormatKind::kText},
      // Quality decides, not position.
      {std::string("text/plain;version=0.0.4;q=0.3,") + kProtoRange + "delimited;q=0.7", kDelim,
       FormatKind::kProtoDelimited},
      {std::string(kProtoRange) + "text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
       "escaping=underscores",
       FormatKind::kProtoText},
      {std::string(kProtoRange) + "compact-text; escaping=values",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values",
       FormatKind::kProtoCompactText},
      {std::string(kProtoRange) + "json,application/json", kText, FormatKind::kText},
      {"application/vnd.google.protobuf;encoding=delimited", kText, FormatKind::kText},
      // Only OpenMetrics, or a text version we do not write: the text format anyway.
      {"application/openmetrics-text;version=1.0.0", kText, FormatKind::kText},
      {"text/plain;version=1.0.0", kText, FormatKind::kText},
      // Concrete before wildcard at equal quality; an unparsable quality counts as 0.
      {std::string("*/*;escaping=values,") + kProtoRange + "delimited;escaping=dots",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=dots",
       FormatKind::kProtoDelimited},
      {std::string("text/plain;q=abc,") + kProtoRange + "delimited;q=0.1", kDelim,
       FormatKind::kProtoDelimited},
      {"text/plain/extra,text/plain", kText, FormatKind::kText},
      {" text / plain ; version = 0.0.4 ", kText, FormatKind::kText},
  };
  // Each failure is tagged with the Accept value that produced it.
  for (const AcceptCase& c : cases) {
    const Format f = NegotiateFormat(c.accept);
    EXPECT_EQ(f.content_type, c.content_type) << c.accept;
    EXPECT_EQ(f.kind, c.kind) << c.accept;
  }
}

TEST(NegotiateFormat, VisitOrder) {
  const std::vector<MediaRange> r =
      ParseAccept("*/*;q=0.5, text/*;q=0.5, text/html;q=0.5, a/b;q=0.9, bad, x/y/z, *");
  std::vector<std::string> got;
  for (const MediaRange& m : r) got.push_back(std::string(m.type) + "/" + std::string(m.subtype));
  EXPECT_EQ(got, (std::vector<std::string>{"*/*", "a/b", "text/html", "text/*", "*/*"}));
  EXPECT_FLOAT_EQ(r[0].q, 1);
}

struct EncodingCase {
  std::vector<std::string_view> lines;
  Encoding want;
};

// Matching is case-sensitive ("GZIP" gives identity), and "*" alone does not pick a compression;
// identity is the fallback whenever nothing acceptable remains.
TEST(NegotiateEncoding, Table) {
  const std::vector<EncodingCase> cases = {
      {{}, Encoding::kIdentity},
      {{"gzip"}, Encoding::kGzip},
      {{"zstd"}, Encoding::kZstd},
      {{"gzip, zstd"}, Encoding::kGzip},  // a tie goes to the earlier offer
      {{"zstd;q=0.9, gzip;q=0.8"}, Encoding::kZstd},
      {{"gzip;q=0"}, Encoding::kIdentity},
      {{"gzip;q=0, zstd;q=0"}, Encoding::kIdentity},
      {{"*"}, Encoding::kIdentity},
      {{"identity;q=0.5, *"}, Encoding::kIdentity},  // "*" at 1 lifts identity first
      {{"br, deflate"}, Encoding::kIdentity},
      {{"gzip;q=0.5", "zstd;q=0.6"}, Encoding::kZstd},  // every header line counts
      {{"gzip;q=0.5", "zstd;q=0.6;level=3"}, Encoding::kZstd},
      {{"zstd;level=3, gzip"}, Encoding::kIdentity},  // reading stops at the odd parameter
      {{"gzip;q=1.0, zstd;q=1.5"}, Encoding::kZstd},
      {{"gzip, zstd;q=2, zstd"}, Encoding::kGzip},  // "2" is no quality: the line ends there
      {{"gzip ; q=0.1 , zstd;q=0.05"}, Encoding::kGzip},
      {{"gzip, deflate, br, zstd"}, Encoding::kGzip},
      {{"GZIP"}, Encoding::kIdentity},
  };
  // Failures are tagged with the first header line, or "(none)" when there are no lines.
  for (const EncodingCase& c : cases) {
    EXPECT_EQ(NegotiateEncoding(c.lines), c.want)
        << (c.lines.empty() ? "(none)" : std::string(c.lines[0]));
  }
}

// "q=0." parses as 0, but ".5" has no leading digit, so parsing stops at "d" and neither d nor e
// yields a spec, leaving three.
TEST(NegotiateEncoding, QualityGrammar) {
  const std::vector<std::string_view> lines = {"a;q=0.125, b;q=1, c;q=0., d;q=.5, e"};
  const std::vector<EncodingSpec> specs = ParseAcceptEncoding(lines);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_DOUBLE_EQ(specs[0].q, 0.125);
  EXPECT_DOUBLE_EQ(specs[1].q, 1);
  EXPECT_EQ(specs[2].coding, "c");
  EXPECT_DOUBLE_EQ(specs[2].q, 0);
}

}  // namespace
}  // namespace marlquist::platform::expo
