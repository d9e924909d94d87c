/*
 * Checks the logger's two line formatters and its process-wide logging state. Format builds an
 * Entry and returns the text one formatter makes for it. Capture stands in for the log output and
 * records each write. The LoggerTest cases drive Init, the level macros and LogOutput against a
 * Capture. Init replaces a logger shared by the whole process, so every fixture test calls
 * InitDefaultLog in TearDown to put the default back before the next test.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "logger/plain_formatter.h"
#include "logger/template_formatter.h"

namespace marlquist::logger {
namespace {

using platform::base::Error;
using platform::base::Result;

// Keeps every line written; fails with `fail` when it is set.
class Capture : public Output {
 public:
  // Counts every call before checking fail, so calls counts attempts while lines keeps only writes
  // that succeeded; on success the byte count of the line is returned.
  Result<size_t> Write(std::string_view line) override {
    ++calls;
    if (!fail.empty()) return Error(fail);
    lines.emplace_back(line);
    return line.size();
  }
  std::vector<std::string> lines;
  // When non-empty, every Write returns an Error with this text and records nothing.
  std::string fail;
  int calls = 0;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Init and SetThreshold change logger state shared by all tests, so resetting here keeps one
  // test's output or threshold out of the next.
  void TearDown() override { InitDefaultLog(); }
};

// Caller defaults to empty and the time to the clock's epoch; the formatter appends into a fresh
// string, so the result is exactly one formatted line.
std::string Format(Formatter& f, Level level, std::string_view message, Caller caller = {},
                   std::chrono::system_clock::time_point t = {}) {
  std::string line;
  f.Format(Entry{t, level, message, caller}, line);
  return line;
}

struct LineCase {
  Level level;
  std::string message;
  std::string want;
};

// Messages of only safe characters stay bare, and anything with a space, '=', quote, backslash,
// control byte, invalid UTF-8 or the escaped code points is quoted and escaped. An empty message
// drops the msg field, and a trailing newline is escaped, not stripped.
TEST(PlainFormatter, NotATerminal) {
  const LineCase cases[] = {
      {Level::kInfo, "ok", "level=info msg=ok\n"},
      {Level::kInfo, "marlquist version: 1.0.0\n",
       "level=info msg=\"marlquist version: 1.0.0\\n\"\n"},
      {Level::kInfo, "", "level=info\n"},
      {Level::kWarn, "x", "level=warning msg=x\n"},
      {Level::kError, "a-b.c_d/e@f^g+h09", "level=error msg=a-b.c_d/e@f^g+h09\n"},
      {Level::kDebug, "a b", "level=debug msg=\"a b\"\n"},
      {Level::kInfo, "k=v", "level=info msg=\"k=v\"\n"},
      {Level::kInfo, "say \"hi\" \\", "level=info msg=\"say \\\"hi\\\" \\\\\"\n"},
      {Level::kInfo, "\a\b\f\n\r\t\v", "level=info msg=\"\\a\\b\\f\\n\\r\\t\\v\"\n"},
      {Level::kInfo, std::string("\x01\x1f\x7f", 3), "level=info msg=\"\\x01\\x1f\\x7f\"\n"},
      {Level::kInfo, "bad\xff", "level=info msg=\"bad\\xff\"\n"},
      {Level::kInfo, "héllo", "level=info msg=\"héllo\"\n"},
      {Level::kInfo, "nb\u00a0sp", "level=info msg=\"nb\\u00a0sp\"\n"},
      {Level::kInfo, "\U000e0001", "level=info msg=\"\\U000e0001\"\n"},
  };
  PlainFormatter f(-1, false);
  for (const auto& c : cases) EXPECT_EQ(Format(f, c.level, c.message), c.want) << c.message;
}

TEST(PlainFormatter, Terminal) {
  // Pads the expected message to 44 characters, where chars counts characters, not bytes: "héllo
  // wörld" counts 11 and gets 33 spaces. The 50-character case is longer than the column and is
  // written without pad.
  const auto pad = [](std::string s, size_t chars) { return s + std::string(44 - chars, ' '); };
  const LineCase cases[] = {
      {Level::kInfo, "marlquist version: 1.0.0\n",
       "\x1b[36mINFO\x1b[0m " + pad("marlquist version: 1.0.0", 24) + " \n"},
      {Level::kError, "e", "\x1b[31mERRO\x1b[0m " + pad("e", 1) + " \n"},
      {Level::kWarn, "w", "\x1b[33mWARN\x1b[0m " + pad("w", 1) + " \n"},
      {Level::kDebug, "d", "\x1b[37mDEBU\x1b[0m " + pad("d", 1) + " \n"},
      {Level::kInfo, "", "\x1b[36mINFO\x1b[0m " + pad("", 0) + " \n"},
      {Level::kInfo, "héllo wörld", "\x1b[36mINFO\x1b[0m " + pad("héllo wörld", 11) + " \n"},
      {Level::kInfo, "two\n\n", "\x1b[36mINFO\x1b[0m " + pad("two\n", 4) + " \n"},
      {Level::kInfo, std::string(50, 'x'), "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
  };
  // The second argument is true here and false in NotATerminal, which selects between the colored,
  // padded form and the key=value form.
  PlainFormatter f(-1, true);
  for (const auto& c : cases) EXPECT_EQ(Format(f, c.level, c.message), c.want) << c.message;
}

// Sets TZ for one scope and puts the old value back.
class ScopedTz {
 public:
  // tzset after setenv makes the C library reread the zone, so later local-time conversions use
  // the new TZ.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the saved TZ or unsets it when there was none, then calls tzset again so the next
  // case starts from the old zone.
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was unset before, which the destructor keeps apart from a TZ that was set to an
  // empty string.
  std::optional<std::string> old_;
};

// 2024-05-06T02:11:12Z plus `nanos`.
std::chrono::system_clock::time_point At(int64_t nanos) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714961472) +
                                               std::chrono::nanoseconds(nanos));
}

// Fractional seconds drop trailing zeros (120 ms shows .12) and vanish at zero. A UTC offset shows
// as Z. POSIX zone signs are inverted, so "XST-8" is east: 02:11:12 becomes 10:11:12+08:00.
TEST(TemplateFormatter, TimeInLocalZone) {
  struct Case {
    const char* tz;
    int64_t nanos;
    std::string time;
  };
  const Case cases[] = {
      {"XST-8", 500'000'000, "2024-05-06T10:11:12.5+08:00"},
      {"UTC0", 500'000'000, "2024-05-06T02:11:12.5Z"},
      {"UTC0", 0, "2024-05-06T02:11:12Z"},
      {"UTC0", 123'456'789, "2024-05-06T02:11:12.123456789Z"},
      {"UTC0", 120'000'000, "2024-05-06T02:11:12.12Z"},
      {"UTC0", 1'000, "2024-05-06T02:11:12.000001Z"},
      {"YST+5:30", 0, "2024-05-05T20:41:12-05:30"},
      {"NPT-5:45", 7, "2024-05-06T07:56:12.000000007+05:45"},
      {"ODD+0:00:30", 0, "2024-05-06T02:10:42+00:00"},  // under a minute west: no sign to show
  };
  TemplateFormatter f;
  for (const auto& c : cases) {
    // Scoped inside the loop, so each case's zone is undone before the next case sets its own.
    ScopedTz tz(c.tz);
    EXPECT_EQ(
        Format(f, Level::kInfo, "Server is running on 127.0.0.1:8080", {"FILE", 57}, At(c.nanos)),
        "[INFO] " + c.time + "  [FILE:57]:  Server is running on 127.0.0.1:8080\n")
        << c.tz;
  }
}

// Empty caller prints no brackets, level names are spelled out in upper case, and the message is
// inserted verbatim. Template placeholders in it are not expanded, its spaces are kept, and a
// trailing newline gains another.
TEST(TemplateFormatter, LevelsMessagesAndCaller) {
  const std::string time = "2024-05-06T02:11:12Z";
  struct Case {
    Level level;
    std::string message;
    Caller caller;
    std::string want;
  };
  const Case cases[] = {
      {Level::kError, "e", {"/src/a.cpp", 1}, "[ERROR] " + time + "  [/src/a.cpp:1]:  e\n"},
      {Level::kWarn, "w", {"/src/a.cpp", 2}, "[WARNING] " + time + "  [/src/a.cpp:2]:  w\n"},
      {Level::kDebug, "d", {"/src/a.cpp", 3}, "[DEBUG] " + time + "  [/src/a.cpp:3]:  d\n"},
      {Level::kInfo, "no caller", {}, "[INFO] " + time + "  :  no caller\n"},
      {Level::kInfo,
       "ends in newline\n",
       {"f", 4},
       "[INFO] " + time + "  [f:4]:  ends in newline\n\n"},
      {Level::kInfo, "two\nlines", {"f", 5}, "[INFO] " + time + "  [f:5]:  two\nlines\n"},
      {Level::kInfo,
       "%levelname% %time% [%filename%:%lineno%] %extends% %message%",
       {"f", 6},
       "[INFO] " + time +
           "  [f:6]:  %levelname% %time% [%filename%:%lineno%] %extends% %message%\n"},
      {Level::kInfo, "  padded  ", {"f", 7}, "[INFO] " + time + "  [f:7]:    padded  \n"},
  };
  ScopedTz tz("UTC0");
  TemplateFormatter f;
  for (const auto& c : cases) EXPECT_EQ(Format(f, c.level, c.message, c.caller, At(0)), c.want);
}

// Only debug, info and warn are accepted, in any letter case. Any other text falls back to warn
// and makes Init log two warning lines through the new output. The named text is lowercased
// ("ERROR" shows as "error") but not trimmed.
TEST_F(LoggerTest, InitLevelTexts) {
  struct Case {
    std::string text;
    Level threshold;
    std::string unknown;  // the text named by the warn lines; empty when there are none
  };
  const Case cases[] = {
      {"info", Level::kInfo, ""},
      {"INFO", Level::kInfo, ""},
      {"Info", Level::kInfo, ""},
      {"warn", Level::kWarn, ""},
      {"WARN", Level::kWarn, ""},
      {"DEBUG", Level::kDebug, ""},
      {"warning", Level::kWarn, "warning"},
      {"ERROR", Level::kWarn, "error"},
      {"trace", Level::kWarn, "trace"},
      {" info", Level::kWarn, " info"},
      {"", Level::kWarn, "-"},
  };
  for (const auto& c : cases) {
    // Starting each case at debug means the Enabled(threshold + 1) check fails unless this Init
    // really lowered the threshold.
    SetThreshold(Level::kDebug);
    auto out = std::make_shared<Capture>();
    Init(out, c.text);
    EXPECT_TRUE(Enabled(c.threshold)) << c.text;
    if (c.threshold != Level::kDebug) {
      // Relies on the next enum value above a level being the next more verbose one.
      EXPECT_FALSE(Enabled(Level(uint32_t(c.threshold) + 1))) << c.text;
    }
    if (c.unknown.empty()) {
      EXPECT_TRUE(out->lines.empty()) << c.text;
      continue;
    }
    const std::string named = c.unknown == "-" ? "" : c.unknown;
    ASSERT_EQ(out->lines.size(), 2u) << c.text;
    // The warnings are attributed to the logger's own source file, named by its absolute path
    // under MQ_SOURCE_DIR.
    const std::string file = std::string(MQ_SOURCE_DIR) + "/src/logger/logger.cpp:";
    for (const auto& line : out->lines) {
      EXPECT_EQ(line.rfind("[WARNING] ", 0), 0u) << line;
      EXPECT_NE(line.find("  [" + file), std::string::npos) << line;
    }
    EXPECT_TRUE(
        out->lines[0].ends_with("]:  unknown log level: " + named + ", use default level: warn\n"))
        << out->lines[0];
    EXPECT_TRUE(out->lines[1].ends_with("]:  support level is [debug,info,warn]\n"))
        << out->lines[1];
  }
}

TEST_F(LoggerTest, CallerIsTheLoggingStatement) {
  auto out = std::make_shared<Capture>();
  Init(out, "debug");
  // clang-format off
  MQ_DEBUGF("here {}", 1); const int line = __LINE__;
  // clang-format on
  ASSERT_EQ(out->lines.size(), 1u);
  const std::string where = fmt::format("  [{}:{}]:  here 1\n", __FILE__, line);
  EXPECT_TRUE(out->lines[0].ends_with(where)) << out->lines[0];
  EXPECT_EQ(std::string(__FILE__).front(), '/');
}

// Counts how often it is turned into text.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace marlquist::logger

// Each formatting increments the pointed-to counter and prints the new value, so the counter tells
// how many times an argument was turned into text.
template <>
struct fmt::formatter<marlquist::logger::Costly> : fmt::formatter<int> {
  auto format(const marlquist::logger::Costly& c, format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace marlquist::logger {
namespace {

// Under a warn threshold, the info and debug calls must not format their arguments at all; only
// the error call does, once.
TEST_F(LoggerTest, MessageBelowThresholdIsNeverComposed) {
  auto out = std::make_shared<Capture>();
  Init(out, "warn");
  int formatted = 0;
  MQ_INFOF("{}", Costly{&formatted});
  MQ_DEBUGF("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  MQ_ERRORF("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(out->lines.size(), 1u);
}

// Each failed write yields one stderr line, "Failed to write to log, " plus the output's error.
// The logger keeps the same output, so after fail is cleared the next line lands, and calls
// reaches 3: two failed attempts and one success.
TEST_F(LoggerTest, FailedWriteGoesToStderrOncePerLine) {
  auto out = std::make_shared<Capture>();
  Init(out, "info");
  out->fail = "write /x/y.log: no space left on device";
  ::testing::internal::CaptureStderr();
  MQ_INFOF("lost {}", 1);
  MQ_ERRORF("lost {}", 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Failed to write to log, write /x/y.log: no space left on device\n"
            "Failed to write to log, write /x/y.log: no space left on device\n");
  out->fail.clear();
  MQ_INFOF("kept");
  EXPECT_EQ(out->calls, 3);
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_TRUE(out->lines[0].ends_with(":  kept\n"));
}

// LogOutput prints the formatted text to stdout unchanged and logs the same text at info with its
// own trailing newline, so the template line ends in two. After the second Init, the first Capture
// receives nothing more.
TEST_F(LoggerTest, LogOutputWritesStdoutThenLogsAtInfo) {
  auto out = std::make_shared<Capture>();
  Init(out, "info");
  ::testing::internal::CaptureStdout();
  LogOutput("Shutting down {}...\n", "server");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting down server...\n");
  ASSERT_EQ(out->lines.size(), 1u);
  // The reported caller is the line inside LogOutput, not this test.
  const std::string file = std::string(MQ_SOURCE_DIR) + "/src/logger/logger.h:";
  EXPECT_NE(out->lines[0].find("  [" + file), std::string::npos) << out->lines[0];
  EXPECT_TRUE(out->lines[0].ends_with("]:  Shutting down server...\n\n")) << out->lines[0];

  Init(nullptr, "warn");
  ::testing::internal::CaptureStdout();
  LogOutput("quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "quiet");
  EXPECT_EQ(out->lines.size(), 1u);
}

// After InitDefaultLog the logger writes the key=value form to stderr at info, so the debug line
// is hidden and the empty message prints only its level.
TEST_F(LoggerTest, StartUpConfigurationOnStderr) {
  Init(std::make_shared<Capture>(), "debug");
  InitDefaultLog();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LogOutput("{} version: {}\n", "marlquist", "1.0.0");
  MQ_INFOF("ok");
  MQ_INFOF("");
  MQ_DEBUGF("hidden");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "marlquist version: 1.0.0\n");
  EXPECT_EQ(err, "level=info msg=\"marlquist version: 1.0.0\\n\"\nlevel=info msg=ok\nlevel=info\n");
}

}  // namespace
}  // namespace marlquist::logger
