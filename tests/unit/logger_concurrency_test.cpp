#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "support/slurp.h"
#include "support/temp_dir.h"

namespace marlquist::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr platform::base::Duration kHour = 1h;

using testing_support::Slurp;

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = (dir_.path() / "app.log").string(); }
  void TearDown() override { InitDefaultLog(); }
  std::string Numbered(int i) const { return base_ + "." + std::to_string(i); }

  testing_support::TempDir dir_{"mq-logconc"};
  std::string base_;
};

// Several threads log through the logger while the file rotates every few lines. Each line
// must arrive whole, exactly once, in its thread's order, and no more than five files exist.
TEST_F(ConcurrencyTest, LoggingWhileRotating) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  // A line is the source path plus less than 120 bytes. With the limit at a third of the
  // most all lines can take, at most two files rotate full and nothing is deleted.
  const int64_t most = kThreads * kLines * static_cast<int64_t>(sizeof(__FILE__) + 120);
  Init(NewFileRotator(base_, most / 3, kHour), "info");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        MQ_INFOF("thread {} line {:03} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  SetOutput(nullptr);

  std::string all;
  for (int i = 4; i >= 1; --i) all += Slurp(Numbered(i)).value_or("");
  all += Slurp(base_).value_or("");
  EXPECT_FALSE(fs::exists(Numbered(5)));
  std::vector<int> next(kThreads, 0);
  std::istringstream in(all);
  std::string line;
  int count = 0;
  const std::string tail = " " + std::string(40, 'x');
  while (std::getline(in, line)) {
    ++count;
    const size_t at = line.find("]:  thread ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(line.rfind("[INFO] ", 0), 0u) << line;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "]:  thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_TRUE(line.size() > tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_TRUE(fs::exists(Numbered(1)));  // it did rotate

  // Far more lines than five files hold: the oldest are dropped, never more than five files.
  Init(NewFileRotator(base_, 300, kHour), "info");
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        MQ_INFOF("thread {} line {:03} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  SetOutput(nullptr);
  EXPECT_FALSE(fs::exists(Numbered(5)));
  for (int i = 1; i <= 4; ++i) {
    const std::string text = Slurp(Numbered(i)).value_or("");
    EXPECT_GT(text.size(), 300u) << i;
    EXPECT_EQ(text.back(), '\n') << i;
  }
}

}  // namespace
}  // namespace marlquist::logger
