/*
 * Checks the program's command-line flags end to end: RegisterAll sets up the flag set as start-up
 * does, ParseArgs runs the parser at a given help width, and each test reads back the flag values
 * or the Outcome's exit, status, out and err. Accepted lines are compared value by value with
 * Values, refused lines with their exact one-line error, help with golden files at widths 80 and
 * 40, and an @file argument is expanded from a temporary file. Each case calls RegisterAll before
 * its parse.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/stat_url_flag.h"
#include "config/flags.h"
#include "exporter/flags.h"
#include "platform/flags/command_line.h"
#include "server/flags.h"
#include "support/fixture.h"

namespace marlquist::server {
namespace {

using testing_support::Fixture;
namespace flags = platform::flags;
using Args = std::vector<std::string>;

// Registers the program's flags the way start-up does, in the same order.
void RegisterAll() {
  // Init gets a one-element argv; the "marlquist:" prefix of the refused lines matches the last
  // part of this path.
  const char* argv[] = {"/usr/bin/marlquist"};
  flags::Init(1, argv);
  config::RegisterFlags();
  exporter::RegisterFlags();
  collector::RegisterStatUrlFlag();
  server::RegisterFlags();
}

// Both widths in Widths take the same column count; 80 is the default and the help test also asks
// for 40.
flags::Outcome ParseArgs(const Args& args, int columns = 80) {
  return flags::CommandLine().Parse(args, flags::Widths{columns, columns});
}

// The initializers are the values with no flags at all, as the empty first case requires; each
// case overrides only the fields it names.
struct Values {
  std::string scrape_uri = "";
  bool insecure = false;
  std::string config = "/etc/halvorn/marlquist.yaml";
  std::string stat_url = "http://127.0.0.1:8080/stat";
  int64_t interval_ms = 1000;
  int64_t size = 100;
  bool use = false;
};

// Worked values: a fractional size truncates (2.9 to 2), 1e2 reads as 100, a zero size and a
// negative interval are accepted, and 1m30s is 90 000 ms.
TEST(ServerFlags, AcceptedCommandLines) {
  const struct {
    Args args;
    Values want;
  } cases[] = {
      {{}, {}},
      {{"--use_ratelimit", "--rate_limit_size=5", "--rate_limit_interval=2s"},
       {.interval_ms = 2000, .size = 5, .use = true}},
      {{"--config=/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"--config", "/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"-c", "/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"-c/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"--no-insecure"}, {}},
      {{"--insecure"}, {.insecure = true}},
      {{"-s", "https://x/stat"}, {.scrape_uri = "https://x/stat"}},
      {{"--scrape_uri=not a url"}, {.scrape_uri = "not a url"}},
      {{"--stat_url", "http://[::1]:9/stat"}, {.stat_url = "http://[::1]:9/stat"}},
      {{"--rate_limit_size=2.9"}, {.size = 2}},
      {{"--rate_limit_size=1e2"}, {.size = 100}},
      {{"--rate_limit_size=0", "--rate_limit_interval=-1s"}, {.interval_ms = -1000, .size = 0}},
      {{"--rate_limit_interval=1m30s"}, {.interval_ms = 90'000}},
  };
  for (const auto& c : cases) {
    RegisterAll();
    const flags::Outcome o = ParseArgs(c.args);
    const std::string where = testing::PrintToString(c.args);
    ASSERT_FALSE(o.exit) << where << o.err;
    EXPECT_EQ(config::ScrapeUriFlag(), c.want.scrape_uri) << where;
    EXPECT_EQ(flags::CommandLine().Lookup("insecure")->boolean(), c.want.insecure) << where;
    EXPECT_EQ(exporter::ConfigPathFlag(), c.want.config) << where;
    EXPECT_EQ(collector::StatUrlFlag(), c.want.stat_url) << where;
    // The flag's count is in nanoseconds: 2s is 2000 ms times 1 000 000, so 2 000 000 000.
    EXPECT_EQ(RateLimitIntervalFlag().count(), c.want.interval_ms * 1'000'000) << where;
    EXPECT_EQ(RateLimitSizeFlag(), c.want.size) << where;
    EXPECT_EQ(UseRateLimitFlag(), c.want.use) << where;
    // The second parse of start-up gives the same values.
    ASSERT_FALSE(ParseArgs(c.args).exit);
    EXPECT_EQ(exporter::ConfigPathFlag(), c.want.config) << where;
  }
}

// Each refused line exits with status 1, writes nothing to out and one error line ending in ", try
// --help" to err; --insecure=false is refused while --no-insecure is accepted.
TEST(ServerFlags, RefusedCommandLines) {
  const struct {
    Args args;
    std::string line;
  } cases[] = {
      {{"--no-config"}, "marlquist: error: unknown long flag '--no-config', try --help\n"},
      {{"--insecure=false"}, "marlquist: error: unexpected false, try --help\n"},
      {{"--rate_limit_size=abc"},
       "marlquist: error: strconv.ParseFloat: parsing \"abc\": invalid syntax, try --help\n"},
      {{"--rate_limit_interval=10"},
       "marlquist: error: time: missing unit in duration \"10\", try --help\n"},
      {{"--config"}, "marlquist: error: expected argument for flag '--config', try --help\n"},
      {{"-s"}, "marlquist: error: expected argument for flag '-s', try --help\n"},
      {{"--version"}, "marlquist: error: unknown long flag '--version', try --help\n"},
      {{"-v"}, "marlquist: error: unknown short flag '-v', try --help\n"},
      {{"start"}, "marlquist: error: unexpected start, try --help\n"},
      {{"-c", "a", "--config=b"},
       "marlquist: error: flag 'config' cannot be repeated, try --help\n"},
      {{"--use_ratelimit", "--use_ratelimit"},
       "marlquist: error: flag 'use_ratelimit' cannot be repeated, try --help\n"},
  };
  for (const auto& c : cases) {
    RegisterAll();
    const flags::Outcome o = ParseArgs(c.args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.line) << testing::PrintToString(c.args);
  }
}

// Help exits with status 0 and goes to err, not out; a bad value after --help does not stop the
// help from printing.
TEST(ServerFlags, HelpMatchesGoldenFiles) {
  RegisterAll();
  const std::string wide = Fixture("help", "marlquist_80.txt");
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--help", "--rate_limit_size=x"}}) {
    const flags::Outcome o = ParseArgs(args, 80);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, wide) << testing::PrintToString(args);
  }
  // At 40 columns the help must match the narrower golden file.
  EXPECT_EQ(ParseArgs({"-h"}, 40).err, Fixture("help", "marlquist_40.txt"));
  // Every visible flag has a row; the parser's own flags have none.
  const std::string help = ParseArgs({"-h"}, 80).err;
  for (const char* name : {"--help", "--scrape_uri", "--insecure", "--config", "--stat_url",
                           "--rate_limit_interval", "--rate_limit_size", "--use_ratelimit"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(help.find("--completion"), std::string::npos);
}

// The arguments file holds one argument per line and @path expands to them ahead of
// --use_ratelimit; the getpid suffix keeps concurrent runs from sharing a file.
TEST(ServerFlags, ArgumentsFile) {
  const auto path =
      std::filesystem::temp_directory_path() / ("server_flags_args_" + std::to_string(::getpid()));
  // The temporary stream is flushed and closed at the end of this statement, before the parse
  // reads the file.
  std::ofstream(path) << "--stat_url\nhttp://127.0.0.1:9999/stat\n";
  RegisterAll();
  const flags::Outcome o = ParseArgs({"@" + path.string(), "--use_ratelimit"});
  // The file is removed before the assertions so a failing ASSERT does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(collector::StatUrlFlag(), "http://127.0.0.1:9999/stat");
  EXPECT_TRUE(UseRateLimitFlag());
}

}  // namespace
}  // namespace marlquist::server
