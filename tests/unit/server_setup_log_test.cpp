/*
 * Tests SetupLog, which switches logging from the start-up configuration to a size-rotated file
 * under the configured path. The fixture points the start-up log at a LogLines sink. Cfg builds a
 * logger::Config with the given level and size, a path inside a temporary directory, and 168h as
 * its last field. Every failure must leave the start-up sink in use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "logger/plain_formatter.h"
#include "platform/base/quote.h"
#include "server/setup_log.h"
#include "support/log_lines.h"
#include "support/slurp.h"
#include "support/temp_dir.h"

namespace marlquist::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogLines;
using testing_support::Slurp;

class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-up configuration, kept where the test can read it.
    logger::InitDefaultLog();
    logger::SetFormatter(std::make_unique<logger::PlainFormatter>(-1, false));
    logger::SetOutput(startup_);
  }
  void TearDown() override { logger::InitDefaultLog(); }
  logger::Config Cfg(std::string size, std::string level = "debug") {
    return logger::Config{level, (dir_.path() / "logs" / "app.log").string(), size, 168h};
  }

  testing_support::TempDir dir_{"mq-setuplog"};
  std::shared_ptr<LogLines> startup_ = std::make_shared<LogLines>();
};

TEST_F(SetupLogTest, BadSizeLogsAndKeepsStartUpConfiguration) {
  struct Case {
    const char* size;
    const char* error;
  };
  // "ten" fails with an empty number in the message, "parsecs" is an unknown unit, and 20EB is too
  // large.
  const Case cases[] = {
      {"ten", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"10 parsecs", "unhandled size name: parsecs"},
      {"20EB", "too large: 20EB"},
  };
  for (const auto& c : cases) {
    startup_->got.clear();
    auto st = SetupLog(Cfg(c.size));
    ASSERT_FALSE(st.ok()) << c.size;
    EXPECT_EQ(st.error().message(), c.error);
    // Exactly one error line reaches the start-up sink, with the message quoted as the formatter
    // writes it.
    ASSERT_EQ(startup_->got.size(), 1u);
    EXPECT_EQ(startup_->got[0],
              "level=error msg=" +
                  platform::base::Quote(std::string("Parsing log size failed: ") + c.error) + "\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "logs"));  // no rotator was made
    MQ_INFOF("still here");
    EXPECT_EQ(startup_->got.back(), "level=info msg=\"still here\"\n");
  }
}

TEST_F(SetupLogTest, SwitchesToRotatingFileAtConfiguredLevel) {
  // The level is matched regardless of case, and "200" is a bare byte count.
  ASSERT_TRUE(SetupLog(Cfg("200", "DEBUG")).ok());
  const fs::path base = dir_.path() / "logs" / "app.log";
  EXPECT_TRUE(fs::is_directory(dir_.path() / "logs"));
  // The logs directory is made at set-up, but the file itself only on the first line.
  EXPECT_FALSE(fs::exists(base));  // opened by the first line
  for (int i = 0; i < 6; ++i) MQ_DEBUGF("line {} {}", i, std::string(40, 'x'));
  EXPECT_TRUE(startup_->got.empty());
  // About 125 bytes a line: two lines to a file past 200 bytes.
  const std::string oldest = Slurp(fs::path(base.string() + ".2")).value_or("");
  EXPECT_EQ(oldest.rfind("[DEBUG] ", 0), 0u) << oldest;
  // Each file line carries the level in brackets, then the source file and line, then the message
  // after "]:  ".
  EXPECT_NE(oldest.find(fmt::format("  [{}:", __FILE__)), std::string::npos) << oldest;
  EXPECT_NE(oldest.find("]:  line 0 xxxx"), std::string::npos) << oldest;
  EXPECT_NE(oldest.find("]:  line 1 xxxx"), std::string::npos) << oldest;
  EXPECT_GT(oldest.size(), 200u);
  EXPECT_NE(Slurp(base).value_or("").find("]:  line 5 xxxx"), std::string::npos);
}

TEST_F(SetupLogTest, UnknownLevelWarnsIntoTheFile) {
  // An unknown level falls back to warn. The two warnings about it go into the file, and the info
  // line after them is dropped, so the file has exactly two lines.
  ASSERT_TRUE(SetupLog(Cfg("10MB", "trace")).ok());
  MQ_INFOF("dropped at warn");
  const std::string text = Slurp(dir_.path() / "logs" / "app.log").value_or("");
  std::istringstream in(text);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_FALSE(std::getline(in, l3)) << text;
  EXPECT_TRUE(l1.ends_with("]:  unknown log level: trace, use default level: warn")) << l1;
  EXPECT_TRUE(l2.ends_with("]:  support level is [debug,info,warn]")) << l2;
}

// 2^63 bytes and more mean no limit, not a negative one that would rotate every line.
TEST_F(SetupLogTest, HugeSizeNeverRotatesBySize) {
  // 15EiB is above 2^63 bytes, so two lines must not produce a rotated file.
  ASSERT_TRUE(SetupLog(Cfg("15EiB", "info")).ok());
  MQ_INFOF("one");
  MQ_INFOF("two");
  EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "app.log.1"));
}

}  // namespace
}  // namespace marlquist::server
