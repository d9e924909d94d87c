/*
 * Checks the process metrics collector in two ways: ParseProcStat against hand-made
 * /proc/<pid>/stat lines, and a full Collect of this test process, whose seven gathered families
 * must hold plausible values. The second test sends the collector's output into a Gathered sink
 * and reads each family's single sample by name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>

#include "platform/expo/gathered.h"
#include "platform/stdmetrics/process_metrics.h"

namespace marlquist::platform::stdmetrics {
namespace {

TEST(ProcessMetrics, ParseProcStat) {
  // Fields 3.. after the name: state, then 4..13, utime 14, stime 15, 16..21, start 22,
  // vsize 23, rss 24, and more.
  const std::string tail =
      " S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 3333 44444 55 26 27\n";
  // Each case pairs a stat line with whether it must parse. The line with spaces and parentheses,
  // "(a) b (c))", parses only if the name runs to the last ')'. "too few fields" stops at stime,
  // and "not a number" puts x where utime sits.
  const struct {
    std::string name, line;
    bool ok;
  } cases[] = {
      {"plain", "42 (marlquist)" + tail, true},
      {"name with spaces and parentheses", "42 (a) b (c))" + tail, true},
      {"no name", "42 marlquist" + tail, false},
      {"too few fields", "42 (m) S 1 2 3 4 5 6 7 8 9 10 111 222", false},
      {"not a number", "42 (m) S 1 2 3 4 5 6 7 8 9 10 x 222 13 14 15 16 17 18 3 4 5", false},
  };
  for (const auto& c : cases) {
    auto st = ParseProcStat(c.line);
    ASSERT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(st->UtimeTicks, 111u) << c.name;
    EXPECT_EQ(st->StimeTicks, 222u) << c.name;
    EXPECT_EQ(st->StartTicks, 3333u) << c.name;
    EXPECT_EQ(st->VsizeBytes, 44444u) << c.name;
    EXPECT_EQ(st->RssPages, 55) << c.name;
  }
}

// The figures of this test process, with the client libraries' types.
TEST(ProcessMetrics, FiguresOfThisProcess) {
  ProcessMetrics process;
  platform::expo::Gathered g;
  // The collect is ended with Finish before error() and families() are read.
  process.Collect(g.sink());
  g.Finish();
  ASSERT_FALSE(g.error().has_value());
  std::map<std::string, double> got;
  for (const auto& f : g.families()) {
    ASSERT_EQ(f.samples.size(), 1u) << f.name;
    // Only the CPU total is a counter; every other family must be a gauge.
    EXPECT_EQ(f.type, f.name == "process_cpu_seconds_total" ? platform::expo::ValueType::kCounter
                                                            : platform::expo::ValueType::kGauge)
        << f.name;
    got[std::string(f.name)] = g.sample(f.samples[0]).value;
  }
  EXPECT_EQ(got.size(), 7u);
  EXPECT_GE(got["process_cpu_seconds_total"], 0);
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  EXPECT_GT(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  // Three covers the standard input, output and error descriptors that a test process normally
  // holds open.
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GE(got["process_max_fds"], got["process_open_fds"]);
  EXPECT_GT(got["process_virtual_memory_max_bytes"], 0);
  // Started before now, and not before the test binary could have been built.
  EXPECT_LE(got["process_start_time_seconds"], static_cast<double>(std::time(nullptr)) + 1);
  // The lower bound allows one hour, and the upper bound one second for rounding.
  EXPECT_GT(got["process_start_time_seconds"], static_cast<double>(std::time(nullptr)) - 3600);
}

}  // namespace
}  // namespace marlquist::platform::stdmetrics
