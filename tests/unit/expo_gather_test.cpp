/*
 * Unit tests for the gather step of the exposition library. Each test registers one FuncCollector
 * on a fresh Registry, lets it push samples through a SampleSink, calls Gather and inspects the
 * families, the order of their samples and the combined error. Rows flattens a family's samples
 * into "v1|v2" strings so that sorting and deduplication can be compared as plain string vectors.
 * The checks cover several behaviours: families are ordered by name and samples by label values
 * taken in label-name order, and duplicates, wrong types and wrong help are rejected with their
 * errors kept in arrival order. They also cover label bytes shared between consecutive samples,
 * aborts on samples that cannot be built, and Registry refusal of conflicting declared
 * descriptors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/expo/encoder.h"
#include "platform/expo/registry.h"
#include "support/func_collector.h"

namespace marlquist::platform::expo {
namespace {

using testing_support::FuncCollector;

// Wraps the function as the only collector of a new Registry and returns that registry's Gather
// result; EXPECT rather than ASSERT lets the helper still return a value when Register fails.
Gathered GatherWith(std::function<void(SampleSink&)> f) {
  Registry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<FuncCollector>(std::move(f))).ok());
  return reg.Gather();
}

// Values are given in the descriptor's label order, not in sorted name order; the library does the
// reordering.
void Add(SampleSink& sink, const Desc& d, double v, std::vector<std::string_view> labels) {
  sink.AddGauge(d, v, labels);
}

// Label values of a family's samples, each sample as "v1|v2|...".
std::vector<std::string> Rows(const Gathered& g, const Family& f) {
  std::vector<std::string> rows;
  for (uint32_t i : f.samples) {
    const Sample& s = g.sample(i);
    std::string row;
    // label_value(s, k) yields values in label-name order: for labels
    // {"type","stream","application"} and values {"video","s1","live"} the row is "live|s1|video".
    for (size_t k = 0; k < s.desc->label_count(); ++k) {
      if (k > 0) row += '|';
      row += g.label_value(s, k);
    }
    rows.push_back(row);
  }
  return rows;
}

// A collector that adds nothing must produce no families and a null error.
TEST(Gather, EmptyGatherHasNoFamiliesAndNoError) {
  const Gathered g = GatherWith([](SampleSink&) {});
  EXPECT_TRUE(g.families().empty());
  EXPECT_FALSE(g.error());
}

TEST(Gather, SortsFamiliesByNameAndSamplesByLabelValues) {
  const Desc b("nginx_rtmp_b", "b", {"stream", "application"});
  const Desc a("exporter_status", "status", {});
  const Desc c("nginx_rtmp_a", "a", {"type", "stream", "application"});
  const Gathered g = GatherWith([&](SampleSink& s) {
    // Labels are ordered by name (application, stream, type) whatever the descriptor's order.
    Add(s, b, 1, {"s2", "live"});
    Add(s, c, 1, {"video", "s1", "live"});
    Add(s, b, 2, {"s1", "live"});
    Add(s, a, 1, {});
    Add(s, c, 2, {"audio", "s1", "live"});
    Add(s, b, 3, {"s1", "app"});
    Add(s, c, 3, {"audio", "s0", "live"});
  });
  // The streamed message is only evaluated when the assertion fails, which is exactly when error()
  // is non-null, so the dereference is reached only then.
  ASSERT_FALSE(g.error()) << g.error()->message();
  ASSERT_EQ(g.families().size(), 3u);
  EXPECT_EQ(g.families()[0].name, "exporter_status");
  EXPECT_EQ(g.families()[1].name, "nginx_rtmp_a");
  EXPECT_EQ(g.families()[2].name, "nginx_rtmp_b");
  // Tuples (application, stream, type) sorted: (live,s0,audio) < (live,s1,audio) <
  // (live,s1,video), even though they arrived as video, audio, audio.
  EXPECT_EQ(Rows(g, g.families()[1]),
            (std::vector<std::string>{"live|s0|audio", "live|s1|audio", "live|s1|video"}));
  // For labels (application, stream), "app" sorts before "live", so (app,s1) leads although it was
  // sent last.
  EXPECT_EQ(Rows(g, g.families()[2]), (std::vector<std::string>{"app|s1", "live|s1", "live|s2"}));
  EXPECT_EQ(g.families()[0].help, "status");
  EXPECT_EQ(g.families()[0].type, ValueType::kGauge);
}

// The third sample repeats the first one's label values; it is dropped, and the error renders the
// rejected sample with value 3.
TEST(Gather, DuplicateKeepsFirstAndReportsOneError) {
  const Desc d("nginx_rtmp_bytes", "bytes", {"application", "stream"});
  const Gathered g = GatherWith([&](SampleSink& s) {
    Add(s, d, 1, {"live", "cam"});
    Add(s, d, 2, {"live", "other"});
    Add(s, d, 3, {"live", "cam"});
  });
  ASSERT_EQ(g.families().size(), 1u);
  const Family& f = g.families()[0];
  // Two samples remain: "cam" with value 1 and "other" with value 2.
  ASSERT_EQ(f.samples.size(), 2u);
  EXPECT_EQ(g.sample(f.samples[0]).value, 1);  // the first "cam" stays
  ASSERT_TRUE(g.error());
  EXPECT_EQ(g.error()->message(),
            "collected metric \"nginx_rtmp_bytes\" { label:<name:\"application\" value:\"live\" > "
            "label:<name:\"stream\" value:\"cam\" > gauge:<value:3 > } was collected before with "
            "the same name and label values");
}

// Family "m" is fixed as a gauge with help "help" by its first sample. A counter, another help
// text or repeated label values are then refused, each adding one error.
TEST(Gather, CombinesErrorsInArrivalOrder) {
  const Desc d("m", "help", {"l"});
  const Desc other_help("m", "other help", {"l"});
  const Gathered g = GatherWith([&](SampleSink& s) {
    Add(s, d, 1, {"x"});
    Add(s, d, 1, {"y"});
    s.Add(d, ValueType::kCounter, 1, std::vector<std::string_view>{"z"});  // wrong type
    Add(s, d, 2, {"y"});                                                   // duplicate
    Add(s, other_help, 1, {"w"});                                          // wrong help
    Add(s, d, 3, {"x"});                                                   // duplicate
    Add(s, d, 4, {"x"});                                                   // duplicate
  });
  ASSERT_TRUE(g.error());
  const std::string& text = g.error()->message();
  // rfind(prefix, 0) == 0 is a starts-with test: the message opens with the count, then each error
  // after "\n* ".
  EXPECT_EQ(text.rfind("5 error(s) occurred:\n* ", 0), 0u) << text;
  std::vector<std::string> lines;
  // Splits the message at each "\n* ": an item starts 3 characters after its separator and runs up
  // to the next one; for the last, next is npos, so substr takes the rest.
  for (size_t pos = text.find("\n* "); pos != std::string::npos;) {
    const size_t next = text.find("\n* ", pos + 1);
    lines.push_back(text.substr(pos + 3, next == std::string::npos ? next : next - pos - 3));
    pos = next;
  }
  ASSERT_EQ(lines.size(), 5u);
  // Type and help errors render the metric unquoted and without braces, while duplicate errors use
  // a quoted name and braces; both shapes are pinned exactly here.
  EXPECT_EQ(lines[0],
            "collected metric m label:<name:\"l\" value:\"z\" > counter:<value:1 >  should be a "
            "Gauge");
  EXPECT_EQ(
      lines[1].find("collected metric \"m\" { label:<name:\"l\" value:\"y\" > gauge:<value:2"), 0u);
  EXPECT_EQ(lines[2],
            "collected metric m label:<name:\"l\" value:\"w\" > gauge:<value:1 >  has help "
            "\"other help\" but should have \"help\"");
  EXPECT_NE(lines[3].find("gauge:<value:3 > } was collected before"), std::string::npos);
  EXPECT_NE(lines[4].find("gauge:<value:4 > } was collected before"), std::string::npos);
  // Rejected samples are left out; accepted ones stay.
  ASSERT_EQ(g.families().size(), 1u);
  // "z" and "w" were refused, so only the first "x" and first "y" (both value 1) remain, sorted.
  EXPECT_EQ(Rows(g, g.families()[0]), (std::vector<std::string>{"x", "y"}));
}

// Same name and help but different label names: both samples land in one family without a
// duplicate error, though both carry the value "v".
TEST(Gather, SameNameDifferentLabelNamesAreDistinct) {
  const Desc a("m", "h", {"a"});
  const Desc b("m", "h", {"b"});
  const Gathered g = GatherWith([&](SampleSink& s) {
    Add(s, b, 1, {"v"});
    Add(s, a, 2, {"v"});
  });
  EXPECT_FALSE(g.error());
  ASSERT_EQ(g.families().size(), 1u);
  EXPECT_EQ(g.families()[0].samples.size(), 2u);
}

// The first gather shows that a counter named "m" is accepted as its own family. In the second,
// the identical repeat and the other-help sample of "m" are both refused, leaving one sample and
// an error.
TEST(Gather, FamilyWithOnlyRejectedSamplesIsLeftOut) {
  const Desc first("m", "h", {});
  const Desc wrong("m", "other", {});
  const Desc fine("n", "h", {});
  const Gathered g = GatherWith([&](SampleSink& s) {
    s.Add(first, ValueType::kCounter, 1, {});
    Add(s, fine, 1, {});
  });
  // "m" exists as a counter family with one sample; only a gauge of "m" would be refused.
  ASSERT_EQ(g.families().size(), 2u);
  const Gathered g2 = GatherWith([&](SampleSink& s) {
    Add(s, first, 1, {});
    Add(s, first, 1, {});
    Add(s, wrong, 1, {});
  });
  ASSERT_EQ(g2.families().size(), 1u);
  EXPECT_EQ(g2.families()[0].samples.size(), 1u);
  EXPECT_TRUE(g2.error());
}

// Label values with long shared prefixes, empty values, NUL and high bytes, against a plain
// sort of the value tuples: same order, and only the first of equal tuples kept. Small and
// large families take different sorts.
TEST(Gather, OrderMatchesReferenceSort) {
  // Descriptor order is c, a, b, so Rows lists each tuple as sent[i][1], sent[i][2], sent[i][0].
  const Desc three("m", "h", {"c", "a", "b"});
  const std::string stems[] = {"",
                               "x",
                               "stream_0000000000000000",
                               "stream_0000000000000000a",
                               std::string("a\0b", 3),
                               "\xc3\xa9t\xc3\xa9",
                               "stream_00000000"};
  for (int count : {3, 40, 300, 3000}) {
    SCOPED_TRACE(count);
    std::vector<std::vector<std::string>> sent;  // in descriptor order c, a, b
    // A fixed-seed linear congruential generator in uint32_t wraps modulo 2^32, so every run sends
    // the same values. Bits from 8 up pick one of 7 stems and bits from 20 up a suffix 0–2, giving
    // 21 strings per label. That makes 21^3 = 9261 possible tuples.
    uint32_t x = 12345;
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> v;
      for (int k = 0; k < 3; ++k) {
        x = x * 1103515245 + 12345;
        v.push_back(stems[(x >> 8) % 7] + std::to_string((x >> 20) % 3));
      }
      sent.push_back(v);
    }
    const Gathered g = GatherWith([&](SampleSink& s) {
      for (size_t i = 0; i < sent.size(); ++i) {
        const auto& v = sent[i];
        Add(s, three, static_cast<double>(i), {v[0], v[1], v[2]});
      }
    });
    // label order a, b, c, then the arrival: the first of equal tuples is the one kept
    std::map<std::vector<std::string>, size_t> first;
    for (size_t i = 0; i < sent.size(); ++i)
      first.emplace(std::vector<std::string>{sent[i][1], sent[i][2], sent[i][0]}, i);
    std::vector<std::string> want;
    std::vector<double> want_values;
    for (const auto& [t, i] : first) {
      want.push_back(t[0] + '|' + t[1] + '|' + t[2]);
      // The sample value is its arrival index, so comparing values checks which of equal tuples
      // survived.
      want_values.push_back(static_cast<double>(i));
    }
    ASSERT_EQ(g.families().size(), 1u);
    EXPECT_EQ(Rows(g, g.families()[0]), want);
    std::vector<double> values;
    for (uint32_t i : g.families()[0].samples) values.push_back(g.sample(i).value);
    EXPECT_EQ(values, want_values);
    // With no repeats there may be no error; otherwise the error count must equal the number of
    // dropped samples.
    if (want.size() == sent.size()) continue;
    ASSERT_TRUE(g.error());
    EXPECT_EQ(
        g.error()->message().rfind(std::to_string(sent.size() - want.size()) + " error(s)", 0), 0u);
  }
}

// Families whose samples carry the same labels in the same order share one sort; one that
// differs in a single value, in the number of samples or in label names must get its own.
TEST(Gather, FamiliesWithTheSameLabelsSortAlike) {
  // s1 and s2 appear twice, so each family using this list drops 2 samples.
  const std::vector<std::string> streams = {"s3", "s1", "s2", "s1", "s0", "s2"};
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::vector<std::string> streams;
  };
  const std::vector<Case> cases = {
      {"a_first", {"application", "stream"}, streams},
      {"b_same", {"application", "stream"}, streams},
      {"c_one_value_differs", {"application", "stream"}, {"s3", "s1", "s9", "s1", "s0", "s2"}},
      {"d_one_sample_more", {"application", "stream"}, {"s3", "s1", "s2", "s1", "s0", "s2", "a"}},
      {"e_other_names", {"app", "stream"}, streams},
      {"f_same_again", {"application", "stream"}, streams},
  };
  // Descriptors sit behind unique_ptr so their addresses stay fixed while the vector grows;
  // samples refer to them through Sample::desc.
  std::vector<std::unique_ptr<Desc>> descs;
  for (const Case& c : cases) descs.push_back(std::make_unique<Desc>(c.name, "h", c.labels));
  const Gathered g = GatherWith([&](SampleSink& s) {
    for (size_t k = 0; k < cases.size(); ++k) {
      for (const std::string& stream : cases[k].streams) Add(s, *descs[k], 1, {"live", stream});
    }
  });
  // Names start a_ to f_, so family k is case k after sorting by name.
  ASSERT_EQ(g.families().size(), cases.size());
  size_t duplicates = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    std::vector<std::string> want;
    for (const std::string& stream : cases[k].streams) want.push_back("live|" + stream);
    // Reference per family: sort, drop repeats, count the dropped ones. Over the cases that is
    // 2+2+1+2+2+2 = 11 expected errors.
    std::sort(want.begin(), want.end());
    const auto end = std::unique(want.begin(), want.end());
    duplicates += static_cast<size_t>(want.end() - end);
    want.erase(end, want.end());
    EXPECT_EQ(Rows(g, g.families()[k]), want) << cases[k].name;
  }
  ASSERT_TRUE(g.error());
  EXPECT_EQ(g.error()->message().rfind(std::to_string(duplicates) + " error(s)", 0), 0u);
}

// A sample sent right after another with the same label values shares its label bytes; one
// whose values only look alike (another label order, the same bytes split elsewhere, fewer
// labels) must keep its own, in every form the values take: escapes, UTF-8, empty values.
TEST(Gather, ConsecutiveSamplesKeepTheirOwnLabelValues) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string_view> values;  // in the order of `labels`
    std::string line;
  };
  // line is the exposition text line expected for the sample, with labels in name order and values
  // escaped.
  const std::vector<Case> cases = {
      {{"a", "b"}, {"x", "y"}, R"(m00{a="x",b="y"} 0)"},
      {{"b", "a"}, {"y", "x"}, R"(m01{a="x",b="y"} 1)"},
      {{"b", "a"}, {"x", "y"}, R"(m02{a="y",b="x"} 2)"},
      {{"a", "b"}, {"xy", ""}, R"(m03{a="xy",b=""} 3)"},
      {{"a", "b"}, {"x", "y"}, R"(m04{a="x",b="y"} 4)"},
      {{"a"}, {"x"}, R"(m05{a="x"} 5)"},
      {{"a", "b", "c"}, {"x", "y", ""}, R"(m06{a="x",b="y",c=""} 6)"},
      {{"a", "b"}, {"\xc3\xa9\"\\\n", "cam 1"}, "m07{a=\"\xc3\xa9\\\"\\\\\\n\",b=\"cam 1\"} 7"},
      {{"b", "a"}, {"cam 1", "\xc3\xa9\"\\\n"}, "m08{a=\"\xc3\xa9\\\"\\\\\\n\",b=\"cam 1\"} 8"},
      {{"a", "b"}, {"", ""}, R"(m09{a="",b=""} 9)"},
      {{"a", "b"}, {"", ""}, R"(m10{a="",b=""} 10)"},
      {{"a", "b"}, {"", "x"}, R"(m11{a="",b="x"} 11)"},
  };
  std::vector<std::unique_ptr<Desc>> descs;
  size_t label_bytes = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    // Zero-padding gives m00 to m11, so name order equals case order (unpadded, "m10" would sort
    // before "m2").
    descs.push_back(
        std::make_unique<Desc>((k < 10 ? "m0" : "m") + std::to_string(k), "h", cases[k].labels));
    // The expected total counts 4 plus the value length for every value of every sample, e.g. case
    // 0 adds (4+1)+(4+1) = 10.
    for (std::string_view v : cases[k].values) label_bytes += 4 + v.size();
  }
  const Gathered g = GatherWith([&](SampleSink& s) {
    for (size_t k = 0; k < cases.size(); ++k) {
      Add(s, *descs[k], static_cast<double>(k), cases[k].values);
    }
  });
  ASSERT_FALSE(g.error()) << g.error()->message();
  ASSERT_EQ(g.families().size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    std::string text;
    // The sample line is the one after the line holding "# TYPE"; substr keeps it with its
    // newline.
    AppendTextFamily(g, g.families()[k], text);
    EXPECT_EQ(text.substr(text.find('\n', text.find("# TYPE")) + 1), cases[k].line + "\n");
  }
  // Answers are sized from this, so shared bytes count once per sample.
  EXPECT_EQ(g.label_bytes_total(), label_bytes);
}

// Uses a bare SampleSink: a wrong value count, invalid UTF-8, the name "0m" and the label "__x"
// each abort with a message naming the fault.
TEST(GatherDeathTest, SampleThatCannotBeBuiltAborts) {
  const Desc d("m", "h", {"a", "b"});
  const Desc bad_name("0m", "h", {});
  const Desc bad_label("m", "h", {"__x"});
  SampleSink sink;
  EXPECT_DEATH(sink.AddGauge(d, 1, std::vector<std::string_view>{"x"}),
               "expected 2 label values but got 1");
  EXPECT_DEATH(sink.AddGauge(d, 1, std::vector<std::string_view>{"x", "\xff"}), "UTF-8");
  EXPECT_DEATH(sink.AddGauge(bad_name, 1, {}), "not a valid metric name");
  EXPECT_DEATH(sink.AddGauge(bad_label, 1, std::vector<std::string_view>{"x"}),
               "not a valid label name");
}

// Declared keeps a reference, so the descriptors are defined before reg and outlive it. A second
// registration of the same descriptor, the same name with other help, and an invalid name are each
// refused.
TEST(Gather, RegistryRefusesConflictingDeclaredDescriptors) {
  struct Declared final : Collector {
    explicit Declared(const Desc& d) : desc(d) {}
    void Describe(DescSink& s) override { s.Add(desc); }
    void Collect(SampleSink&) override {}
    const Desc& desc;
  };
  const Desc a("m", "h", {});
  const Desc b("m", "other", {});
  const Desc invalid("bad name", "h", {});
  Registry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<Declared>(a)).ok());
  EXPECT_FALSE(reg.Register(std::make_shared<Declared>(a)).ok());
  EXPECT_FALSE(reg.Register(std::make_shared<Declared>(b)).ok());
  EXPECT_FALSE(reg.Register(std::make_shared<Declared>(invalid)).ok());
  // Undeclared collectors are never refused, even twice.
  auto undeclared = std::make_shared<FuncCollector>([](SampleSink&) {});
  EXPECT_TRUE(reg.Register(undeclared).ok());
  EXPECT_TRUE(reg.Register(undeclared).ok());
}

}  // namespace
}  // namespace marlquist::platform::expo
