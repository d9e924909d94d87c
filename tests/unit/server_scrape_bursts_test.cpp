#include <gtest/gtest.h>

#include <string>

#include "server/scrape_bursts.h"

namespace marlquist::server {
namespace {

int ends = 0;
void CountEnd() {
  ++ends;
}

// Each case enters (+) and leaves (-) scrapes in order; the burst's end action runs only when
// the last of two or more overlapping scrapes leaves.
TEST(ScrapeBurstsTest, EndActionOnlyWhenAnOverlappingBurstEnds) {
  struct Case {
    std::string events;
    int want;
  } cases[] = {
      {"+-+-+-", 0},        // one after another never trims
      {"++--", 1},          // two overlapping: once, when the last leaves
      {"++-+--", 1},        // a burst that keeps overlapping ends once
      {"++--+-", 1},        // a lone scrape after the burst does not trim again
      {"++--++--", 2},      // two bursts
      {"+++---+-++--", 2},  // mixed
  };
  for (const Case& c : cases) {
    ends = 0;
    ScrapeBursts bursts(&CountEnd);
    for (char e : c.events) {
      if (e == '+') {
        bursts.Enter();
      } else {
        bursts.Leave();
      }
    }
    EXPECT_EQ(ends, c.want) << c.events;
  }
}

}  // namespace
}  // namespace marlquist::server
