/*
 * Checks that CheckFlags keeps a parsed scrape URI whose scheme is supported, resets it to empty
 * after an unsupported or malformed one, and logs exactly the expected warning lines for each
 * argument list, including the insecure-mode warning.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/flags.h"
#include "logger/logger.h"
#include "platform/flags/command_line.h"
#include "support/log_lines.h"

namespace marlquist::config {
namespace {

TEST(ConfigFlags, CheckFlagsWarnsAndResets) {
  const struct {
    std::vector<std::string> args;
    std::string scrape_uri;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, "", {}},
      {{"-s", "https://host/stat"}, "https://host/stat", {}},
      {{"--scrape_uri=ftp://host"},
       "",
       {"warning: Invalid scrape uri: unsupported scheme: ftp",
        "warning: Use default scrape uri: "}},
      {{"-s", "host:80"},
       "",
       {"warning: Invalid scrape uri: unsupported scheme: host",
        "warning: Use default scrape uri: "}},
      {{"-s", "no scheme"},
       "",
       {"warning: Invalid scrape uri: invalid URI format: parse \"no scheme\": invalid URI for "
        "request",
        "warning: Use default scrape uri: "}},
      {{"--insecure"},
       "",
       {"warning: Insecure mode enabled, this is not recommended for production use."}},
  };
  auto lines = testing_support::CaptureLog();
  for (const auto& c : cases) {
    const char* argv[] = {"marlquist"};
    // Re-initialising and re-registering the flags before each parse keeps a value set by an
    // earlier case out of this one.
    platform::flags::Init(1, argv);
    RegisterFlags();
    ASSERT_FALSE(platform::flags::CommandLine().Parse(c.args, {}).exit);
    // Clearing here leaves only the lines CheckFlags logs to be compared.
    lines->got.clear();
    CheckFlags();
    EXPECT_EQ(ScrapeUriFlag(), c.scrape_uri) << testing::PrintToString(c.args);
    EXPECT_EQ(lines->got, c.lines) << testing::PrintToString(c.args);
  }
  // Puts the default log back in place of the capture.
  logger::InitDefaultLog();
}

}  // namespace
}  // namespace marlquist::config
