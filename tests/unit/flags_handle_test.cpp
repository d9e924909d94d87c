/*
 * Checks typed flag handles: Add registers each Handle's flag in a FlagSet with the type that
 * matches its template argument, and value() then reads what Parse stored there, while reading
 * before Add is fatal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/flags/flag_set.h"
#include "platform/flags/handle.h"

namespace marlquist::platform::flags {
namespace {

using namespace std::chrono_literals;

// Each handle adds its flag with the type its value has, and reads back what the parse set.
TEST(FlagHandle, AddsTheTypeItReads) {
  Handle<std::string> text("text");
  Handle<bool> on("on");
  Handle<base::Duration> wait("wait");
  Handle<int64_t> count("count");
  FlagSet set("prog");
  text.Add(set, "text").Short('t');
  on.Add(set, "on");
  wait.Add(set, "wait").Default("1s");
  count.Add(set, "count").Default("100");
  EXPECT_EQ(set.Lookup("text")->type(), Type::kText);
  EXPECT_EQ(set.Lookup("on")->type(), Type::kBool);
  EXPECT_EQ(set.Lookup("wait")->type(), Type::kDuration);
  EXPECT_EQ(set.Lookup("count")->type(), Type::kInteger);

  // The --count=7 overrides its default of 100, while wait, absent from the arguments, keeps its
  // default of 1s.
  const std::vector<std::string> args = {"-t", "x", "--on", "--count=7"};
  ASSERT_FALSE(set.Parse(args, Widths{80, 80}).exit);
  EXPECT_EQ(text.value(), "x");
  EXPECT_TRUE(on.value());
  EXPECT_EQ(wait.value(), base::Duration(1s));
  EXPECT_EQ(count.value(), 7);
  // The handle reads the registered flag's current value, so a later SetText shows through
  // value().
  text.flag().SetText("y");
  EXPECT_EQ(text.value(), "y");
}

TEST(FlagHandle, ReadBeforeRegistrationAborts) {
  Handle<std::string> early("early");
  EXPECT_DEATH((void)early.value(), "flag 'early' read before it was registered");
}

}  // namespace
}  // namespace marlquist::platform::flags
