/*
 * Tests the exposition encoders against fixed expectations and against libprotobuf. Each test
 * fills a Registry through FuncCollector callbacks, gathers it once, and encodes the Gathered
 * result into a string through an identity body writer. The text format is compared with a golden
 * file, with std::to_chars for numbers, and with a hand-written escape of label values. The
 * delimited, multi-line and compact protobuf forms are compared byte for byte with what
 * libprotobuf writes for ReferenceFamilies of the same gather, and are also parsed back into
 * MetricFamily messages. The inputs cover escapes, special doubles, varint length boundaries and
 * bodies large enough to span several chunks.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/expo/encoder.h"
#include "platform/expo/number.h"
#include "platform/expo/registry.h"
#include "proto/metrics.pb.h"
#include "support/fixture.h"
#include "support/func_collector.h"
#include "support/wire_reference.h"

namespace marlquist::platform::expo {
namespace {

namespace pb = io::prometheus::client;

using testing_support::FuncCollector;
using testing_support::LibprotobufDelimited;
using testing_support::LibprotobufText;
using testing_support::ReferenceFamilies;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A gather with the awkward cases: escapes in help and label values, every number form, a
// family without labels, and a counter.
struct Fixture {
  // A family with no label names; TextFormsParseBack expects it at the very start of both protobuf
  // text forms.
  Desc status{"exporter_status", "exporter status", {}};
  // Help holding a backslash and a line feed, both of which need escaping; each sample gives
  // stream first, then application, matching these names.
  Desc numbers{"nginx_rtmp_numbers", "Numbers \\ with a\nline feed", {"stream", "application"}};
  // A family with empty help, which still has to be encoded in every form.
  Desc escapes{"nginx_rtmp_escapes", "", {"v"}};
  // The only counter here, added through Add with kCounter instead of AddGauge.
  Desc counter{"requests_total", "Requests.", {}};
  Registry reg;

  Fixture() {
    // The callback captures this and reads the Desc members at each gather, so a Fixture must
    // outlive every Gather of reg.
    auto c = std::make_shared<FuncCollector>([this](SampleSink& s) {
      using V = std::vector<std::string_view>;
      s.AddGauge(status, 1, {});
      // Fifteen values: whole numbers, 2^53, both infinities, NaN, negative zero, small and large
      // exponents and the largest finite double, each told apart by its stream label.
      const std::pair<const char*, double> nums[] = {{"a", 42},
                                                     {"b", -5},
                                                     {"c", 1234567},
                                                     {"d", 9007199254740992.0},
                                                     {"e", kInf},
                                                     {"f", -kInf},
                                                     {"g", std::nan("")},
                                                     {"h", -0.0},
                                                     {"i", 0.0001},
                                                     {"j", 1e-05},
                                                     {"k", 0.1},
                                                     {"l", 123456.7},
                                                     {"m", 1e21},
                                                     {"n", -1},
                                                     {"o", 1.7976931348623157e308}};
      for (const auto& [name, v] : nums) s.AddGauge(numbers, v, V{name, "live"});
      // A backslash, double quotes and a line feed, the three bytes the text form escapes in label
      // values.
      s.AddGauge(escapes, 1, V{"back\\slash \"quoted\"\nnext"});
      // Multibyte UTF-8 in a label value, followed by an empty value as the third sample of the
      // family.
      s.AddGauge(escapes, 2, V{"caf\xc3\xa9 \xe2\x82\xac"});
      s.AddGauge(escapes, 3, V{""});
      s.Add(counter, ValueType::kCounter, 7, {});
    });
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(reg.Register(c).ok());
  }
};

// Encodes a whole gather through an identity body writer so the result can be compared byte for
// byte; a failed Encode fails the calling test but still returns whatever was written.
std::string EncodeAll(const Gathered& g, FormatKind kind) {
  std::string out;
  auto w = NewBodyWriter(Encoding::kIdentity, out);
  EXPECT_TRUE(Encode(g, kind, *w).ok());
  return out;
}

TEST(TextEncoder, MatchesGoldenBody) {
  Fixture fx;
  const Gathered g = fx.reg.Gather();
  // A gather error would make every encoded body meaningless, so the test stops before comparing.
  ASSERT_FALSE(g.error()) << g.error()->message();
  EXPECT_EQ(EncodeAll(g, FormatKind::kText), testing_support::Fixture("expo", "text_basic.txt"));
}

TEST(TextEncoder, NumberForms) {
  // Whole numbers up to 999999 print in full and from 1e6 in exponent form; other values take the
  // shortest digits that read back exactly, infinities print as +Inf and -Inf, and negative zero
  // prints as 0 without its sign.
  const std::pair<double, const char*> cases[] = {
      {42, "42"},
      {-5, "-5"},
      {1234567, "1.234567e+06"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.30000000000000004, "0.30000000000000004"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), "NaN"},
      {-0.0, "0"},
      {5e-324, "5e-324"},
  };
  for (const auto& [v, want] : cases) {
    std::string got;
    AppendTextNumber(got, v);
    EXPECT_EQ(got, want) << v;
  }
}

// Whole numbers take a shortcut; it must agree with the general conversion everywhere.
TEST(TextEncoder, WholeNumbersMatchTheGeneralForm) {
  // Hand-picked values around the switch to exponent form (999999 and 1000000), with trailing
  // zeros, at 2^52 and at 2^53 - 1.
  std::vector<double> values = {1,
                                9,
                                10,
                                100000,
                                999999,
                                1000000,
                                1000001,
                                1200000,
                                123456789,
                                1e15,
                                9.99e14,
                                4503599627370496.0,
                                9007199254740991.0};
  // A linear congruential generator seeded with 1, so the 2000 values are the same on every run.
  for (uint64_t x = 1, i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Every magnitude below 2^53, with and without trailing zeros.
    const double odd = static_cast<double>((x >> (11 + i % 50)) | 1);
    // Multiplying by 10^0 to 10^6 adds up to six trailing zeros; for example 12345 with i % 7 == 3
    // becomes 12345000.
    const double scaled = odd * std::pow(10.0, static_cast<double>(i % 7));
    // A product at or above 2^53 is replaced by the unscaled odd value, which has at most 53 bits,
    // so every input stays below 2^53.
    values.push_back(scaled < 9007199254740992.0 ? scaled : odd);
  }
  const size_t positive = values.size();
  // The bound is taken before the loop because appending the negatives grows the vector it walks.
  for (size_t i = 0; i < positive; ++i) values.push_back(-values[i]);
  for (const double v : values) {
    char want[32];
    // The standard library's shortest round-trip conversion in general format is the reference; 32
    // bytes hold any double in this form.
    char* end = std::to_chars(want, want + 32, v, std::chars_format::general).ptr;
    std::string got;
    AppendTextNumber(got, v);
    EXPECT_EQ(got, std::string(want, static_cast<size_t>(end - want))) << v;
  }
}

// Label values are checked a word at a time, a whole line's label bytes (their lengths among
// them) at once: every length across the word sizes, plain and with each byte to escape at its
// first and last place, in either label, must come out as one value at a time would.
TEST(TextEncoder, LabelValuesOfEveryLengthAndEscapePlace) {
  // The expected escaping: a backslash or double quote gets a backslash before it, a line feed
  // becomes backslash n, and every other byte is copied.
  auto escape = [](std::string_view v) {
    std::string e;
    for (const char c : v) {
      if (c == '\\' || c == '"') e += '\\';
      e += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return e;
  };
  std::vector<std::string> values;
  // For each length 0 to 40 there is a plain value, from length 1 one with each special byte
  // first, and from length 2 one with it last, since at length 1 first and last are the same byte.
  for (size_t len = 0; len <= 40; ++len) {
    values.emplace_back(len, 'x');
    for (const char special : {'\\', '\n', '"'}) {
      if (len == 0) continue;
      std::string first(len, 'x'), last(len, 'x');
      first.front() = special;
      last.back() = special;
      values.push_back(first);
      if (len > 1) values.push_back(last);
    }
  }
  // Two labels, so each value is tried once as the first label value and once as the second.
  const Desc d("m", "h", {"a", "b"});
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
                   using V = std::vector<std::string_view>;
                   for (size_t i = 0; i < values.size(); ++i) {
                     const std::string_view v = values[i];
                     // The values 2i and 2i + 1 make every line distinct, so after sorting each
                     // line meets its own expectation.
                     s.AddGauge(d, static_cast<double>(2 * i), V{v, "y"});
                     s.AddGauge(d, static_cast<double>(2 * i + 1), V{"z", v});
                   }
                 }))
                  .ok());
  std::vector<std::string> want;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string e = escape(values[i]);
    // Values up to 555 are whole and below 1e6, so std::to_string gives the same digits as the
    // text number form.
    want.push_back("m{a=\"" + e + "\",b=\"y\"} " + std::to_string(2 * i));
    want.push_back("m{a=\"z\",b=\"" + e + "\"} " + std::to_string(2 * i + 1));
  }
  const Gathered g = reg.Gather();
  ASSERT_FALSE(g.error()) << g.error()->message();
  std::string out;
  // Every output line must be a sample for the comparison to hold, so AppendTextSamples writes no
  // help or type lines.
  for (const Family& f : g.families()) AppendTextSamples(g, f, f.samples, out);
  std::vector<std::string> got;
  // An escaped line feed is the two characters backslash and n, so only the line end after each
  // sample splits here.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    got.push_back(out.substr(at, nl - at));
  }
  // Sorting makes the comparison independent of the order in which samples are written.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(TextEncoder, LargeFamilyIsSplitAcrossChunksWithoutChange) {
  const Desc d("m", "h", {"stream"});
  Registry reg;
  std::vector<std::string> names;
  // Each line, such as m{stream="stream_100000"} 1, takes about 27 bytes, so 5000 of them exceed
  // the 128 KiB checked below.
  for (int i = 0; i < 5000; ++i) names.push_back("stream_" + std::to_string(100000 + i));
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
                   for (const std::string& n : names) {
                     s.AddGauge(d, 1, std::vector<std::string_view>{n});
                   }
                 }))
                  .ok());
  const Gathered g = reg.Gather();
  std::string whole;
  AppendTextFamily(g, g.families()[0], whole);
  // The size check keeps the family large enough for EncodeAll to split it, while AppendTextFamily
  // writes it into one string.
  EXPECT_GT(whole.size(), 128u * 1024);
  EXPECT_EQ(EncodeAll(g, FormatKind::kText), whole);
}

// The families libprotobuf reads back from a delimited body.
std::vector<pb::MetricFamily> ParseDelimited(const std::string& body) {
  // Each message is preceded by its length as a varint32; PushLimit confines parsing to that many
  // bytes, and the loop ends when no further length can be read.
  std::vector<pb::MetricFamily> out;
  google::protobuf::io::ArrayInputStream raw(body.data(), static_cast<int>(body.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    const auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily mf;
    EXPECT_TRUE(mf.ParseFromCodedStream(&in));
    // Checks that parsing ended at the pushed limit.
    EXPECT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    out.push_back(std::move(mf));
  }
  // All bytes must be consumed, so trailing bytes that do not form a whole length prefix fail
  // here.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return out;
}

void ExpectSameFamilies(const std::vector<pb::MetricFamily>& got,
                        const std::vector<pb::MetricFamily>& want) {
  ASSERT_EQ(got.size(), want.size());
  google::protobuf::util::MessageDifferencer diff;
  // EXACT makes any difference between two doubles a failure, with no tolerance.
  diff.set_float_comparison(google::protobuf::util::MessageDifferencer::EXACT);
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN never equals itself; compare such values by bits instead.
    pb::MetricFamily a = got[i], b = want[i];
    for (auto* mf : {&a, &b}) {
      for (auto& m : *mf->mutable_metric()) {
        // Both sides get the same non-NaN value in place of NaN, so two NaN gauges compare equal;
        // only gauge values are replaced.
        if (m.has_gauge() && std::isnan(m.gauge().value())) m.mutable_gauge()->set_value(-7.25);
      }
    }
    EXPECT_TRUE(diff.Equals(a, b)) << a.DebugString() << "\nvs\n" << b.DebugString();
  }
}

TEST(ProtoEncoder, DelimitedParsesBackAndMatchesLibprotobufBytes) {
  Fixture fx;
  const Gathered g = fx.reg.Gather();
  const std::string body = EncodeAll(g, FormatKind::kProtoDelimited);
  ExpectSameFamilies(ParseDelimited(body), ReferenceFamilies(g));
  // Byte equality is stricter than the parse-back check, which would also accept a different field
  // order.
  EXPECT_EQ(body, LibprotobufDelimited(ReferenceFamilies(g)));
}

// Many labels, long values (two-byte lengths) and values of every short length, across the
// chunk boundary: the same bytes as libprotobuf writes.
TEST(ProtoEncoder, DelimitedWideAndLongLabelsMatchLibprotobufBytes) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("l" + std::to_string(i));
  const Desc wide("wide", "h", names);
  const Desc longs("longs", "h", {"v"});
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
                   std::vector<std::string> vals(10);
                   // Ten label values of lengths 0 to 9 in one metric.
                   for (int i = 0; i < 10; ++i) vals[i] = std::string(static_cast<size_t>(i), 'x');
                   s.AddGauge(wide, 1, std::vector<std::string_view>(vals.begin(), vals.end()));
                   for (int n = 0; n < 3000; ++n) {
                     // Lengths run from 1 to 302 bytes: n = 299 gives "299" followed by 299 bytes
                     // of v, so value lengths of 128 and above need a two-byte varint.
                     const std::string v = std::to_string(n) + std::string(n % 300, 'v');
                     s.AddGauge(longs, n, std::vector<std::string_view>{v});
                   }
                 }))
                  .ok());
  const Gathered g = reg.Gather();
  const std::string body = EncodeAll(g, FormatKind::kProtoDelimited);
  EXPECT_EQ(body, LibprotobufDelimited(ReferenceFamilies(g)));
}

// Splits a text-form body into its families: each is followed by one line end.
std::vector<pb::MetricFamily> ParseTextForm(const std::string& body, bool one_line) {
  std::vector<pb::MetricFamily> out;
  // The compact form puts each family on one line; in the multi-line form a family ends with its
  // last closing brace and a blank line, and the separator stays with the family it ends.
  const std::string sep = one_line ? "\n" : "}\n\n";
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find(sep, pos);
    EXPECT_NE(end, std::string::npos);
    // A missing separator means the body ends inside a family; the failure is recorded and the
    // loop stops instead of running on npos.
    if (end == std::string::npos) break;
    end += sep.size();
    pb::MetricFamily mf;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(body.substr(pos, end - pos), &mf));
    out.push_back(std::move(mf));
    pos = end;
  }
  return out;
}

TEST(ProtoEncoder, TextFormsParseBack) {
  Fixture fx;
  const Gathered g = fx.reg.Gather();
  const std::string multi = EncodeAll(g, FormatKind::kProtoText);
  const std::string compact = EncodeAll(g, FormatKind::kProtoCompactText);
  // rfind from position 0 checks only whether the body starts with this prefix.
  EXPECT_EQ(multi.rfind("name: \"exporter_status\"\nhelp: \"exporter status\"\ntype: GAUGE\n", 0),
            0u);
  // The compact form puts the whole first family on its first line, which the substring up to and
  // including the first line feed takes.
  EXPECT_EQ(compact.substr(0, compact.find('\n') + 1),
            "name: \"exporter_status\" help: \"exporter status\" type: GAUGE metric { gauge { "
            "value: 1 } }\n");
  ExpectSameFamilies(ParseTextForm(multi, false), ReferenceFamilies(g));
  ExpectSameFamilies(ParseTextForm(compact, true), ReferenceFamilies(g));
}

// Gathers at the corners of the protobuf writers; every form must be libprotobuf's, byte for byte.
TEST(ProtoEncoder, EveryFormMatchesLibprotobufBytes) {
  using V = std::vector<std::string_view>;
  std::vector<std::string> wide_names;
  // Twelve names generated from label_11 down to label_0, so their order matches neither their
  // index nor their sorted order.
  for (int i = 0; i < 12; ++i) wide_names.push_back("label_" + std::to_string(11 - i));
  const Desc plain("plain", "Plain help.", {});
  const Desc wide("wide", "h", wide_names);
  const Desc one("one", "h", {"v"});
  const Desc counter("c_total", "Counted.", {"k"});
  const Desc untyped("u", "", {});
  // Lengths that take one, two and three bytes of varint.
  const std::string s127(127, 'a'), s128(128, 'b'), s16383(16383, 'c'), s16384(16384, 'd');
  // Help of 20000 bytes needs a three-byte length, and it ends with a line feed and double quotes
  // that must be escaped.
  const Desc long_help("long_help", std::string(20000, 'h') + "\n\"end\"", {"v"});
  // Help holding a tab, a carriage return, both quote kinds, a backslash, DEL and a two-byte UTF-8
  // sequence.
  const Desc escapes("escapes", "tab\there\r\n'single' \"double\" back\\slash \x7f caf\xc3\xa9",
                     {"v"});
  // A deque never relocates its elements when one is added, so each Desc stays where it was
  // constructed.
  std::deque<Desc> many;
  for (int i = 0; i < 40; ++i) {
    many.emplace_back("family_" + std::to_string(i), "Help " + std::to_string(i),
                      std::vector<std::string>{"stream"});
  }
  // Both NaN signs, both infinities, signed zeros, subnormals, the smallest normal, the largest
  // finite double, values at 2^53 (9007199254740993.0 rounds to it) and 2^64, and decimals with no
  // exact binary form.
  const double specials[] = {std::nan(""),
                             -std::nan(""),
                             kInf,
                             -kInf,
                             0.0,
                             -0.0,
                             5e-324,
                             1e-310,
                             2.2250738585072014e-308,
                             1e308,
                             1.7976931348623157e308,
                             9007199254740993.0,
                             18446744073709551616.0,
                             1e15,
                             999999999999999,
                             -999999999999999,
                             123456789012345678.0,
                             0.1,
                             1.0 / 3,
                             0.30000000000000004,
                             123456.7,
                             -1.5e-7,
                             1e21,
                             -42};

  const struct {
    const char* name;
    std::function<void(SampleSink&)> fill;
  } cases[] = {
      {"no families", [](SampleSink&) {}},
      {"no labels", [&](SampleSink& s) { s.AddGauge(plain, 3, {}); }},
      {"many labels",
       [&](SampleSink& s) {
         std::vector<std::string> values;
         for (int i = 0; i < 12; ++i) values.push_back(std::string(static_cast<size_t>(i), 'x'));
         s.AddGauge(wide, 1, V(values.begin(), values.end()));
         // The second metric differs from the first only in its fourth label value.
         values[3] = "other";
         s.AddGauge(wide, 2, V(values.begin(), values.end()));
       }},
      {"escapes and UTF-8",
       [&](SampleSink& s) {
         // Control bytes 0x01, 0x1f and 0x7f, a four-byte UTF-8 sequence and an empty value, with
         // gauge values 1 to 6.
         const char* values[] = {"back\\slash",       "\"double\" 'single'",
                                 "line\nfeed\r\ttab", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "\x01\x1f\x7f ~",    ""};
         double v = 0;
         for (const char* value : values) s.AddGauge(escapes, ++v, V{value});
       }},
      {"special doubles",
       [&](SampleSink& s) {
         for (size_t i = 0; i < std::size(specials); ++i) {
           // Labels 100 to 123 all have three digits, one per special value.
           const std::string label = std::to_string(100 + i);
           s.AddGauge(one, specials[i], V{label});
         }
       }},
      {"random doubles",
       [&](SampleSink& s) {
         // A xorshift generator with a fixed seed; its raw bits copied into a double give
         // arbitrary finite values as well as NaNs and infinities.
         uint64_t x = 88172645463325252ull;
         for (int i = 0; i < 3000; ++i) {
           x ^= x << 13, x ^= x >> 7, x ^= x << 17;
           double v;
           std::memcpy(&v, &x, 8);
           // Also short decimals and whole numbers, which take other paths.
           if (i % 3 == 1) v = static_cast<double>(static_cast<int64_t>(x >> (i % 60))) / 1000;
           if (i % 3 == 2) v = static_cast<double>(static_cast<int64_t>(x) >> (i % 64));
           const std::string label = std::to_string(100000 + i);
           s.AddGauge(one, v, V{label});
         }
       }},
      {"long strings",
       [&](SampleSink& s) {
         // The four varint boundary lengths as label values, in a family whose help itself needs a
         // three-byte length.
         for (const std::string* v : {&s127, &s128, &s16383, &s16384}) {
           s.AddGauge(long_help, 1, V{*v});
         }
       }},
      {"every type",
       [&](SampleSink& s) {
         // Two counters, one of them not whole, plus a gauge and an untyped sample, so one gather
         // holds every value type.
         s.Add(counter, ValueType::kCounter, 7, V{"a"});
         s.Add(counter, ValueType::kCounter, 0.5, V{"b"});
         s.AddGauge(plain, -1, {});
         s.Add(untyped, ValueType::kUntyped, 2, {});
       }},
      {"many families",
       [&](SampleSink& s) {
         for (const Desc& d : many) {
           // 40 families of three samples each, labelled a, b and c, 120 samples in all.
           for (int i = 0; i < 3; ++i) s.AddGauge(d, i, V{i == 0 ? "a" : i == 1 ? "b" : "c"});
         }
       }},
  };
  // Each case gets its own registry, so no family from an earlier case is gathered again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>(c.fill)).ok());
    const Gathered g = reg.Gather();
    ASSERT_FALSE(g.error()) << g.error()->message();
    // One reference set built from the same gather is the expectation for all three forms.
    const std::vector<pb::MetricFamily> want = ReferenceFamilies(g);
    EXPECT_EQ(EncodeAll(g, FormatKind::kProtoDelimited), LibprotobufDelimited(want));
    // false and true here pair with kProtoText and kProtoCompactText, selecting libprotobuf's
    // multi-line and single-line output.
    EXPECT_EQ(EncodeAll(g, FormatKind::kProtoText), LibprotobufText(want, false));
    EXPECT_EQ(EncodeAll(g, FormatKind::kProtoCompactText), LibprotobufText(want, true));
  }
}

}  // namespace
}  // namespace marlquist::platform::expo
