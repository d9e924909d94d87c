/*
 * Tests for Unpack, which reads a YAML config file into config::Settings. Table cases write each
 * document to one temp file, start from Settings{"keep", true} and compare the fields, the error
 * text and the captured log lines. A missing file returns ok after logging that defaults are used.
 * A path that cannot be opened returns an error and logs it, and a path that opens but cannot be
 * read returns an error without logging. SetUp captures log output and TearDown restores the
 * default log so later tests are unaffected.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exporter/unpack.h"
#include "logger/logger.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace marlquist::exporter {
namespace {

class UnpackTest : public testing::Test {
 protected:
  void SetUp() override { lines_ = testing_support::CaptureLog(); }
  void TearDown() override { logger::InitDefaultLog(); }
  // Every call overwrites the same file, so only the current case's document is read.
  std::string Write(const std::string& content) {
    const std::string p = (dir_.path() / "marlquist.yaml").string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  testing_support::TempDir dir_{"mq-unpack"};
  std::shared_ptr<testing_support::LogLines> lines_;
};

// Keys left out keep their values, null values and a bare "---" clear them, and an empty or
// comment-only file gives "EOF" and changes nothing. Bools accept yes/Off/on but not quoted
// "true", 1 or y. A bad key does not stop later keys, e.g. scrape_uri: s still applies.
TEST_F(UnpackTest, DocumentsTable) {
  const struct {
    std::string doc;
    std::string scrape_uri;
    bool insecure;
    std::string error;  // empty: none
    bool exporter_metrics = false;
    bool stream_details = false;
  } cases[] = {
      {"scrape_uri: http://x/stat\ninsecure: true\n", "http://x/stat", true, ""},
      {"insecure: yes\n", "keep", true, ""},
      {"insecure: Off\n", "keep", false, ""},
      {"scrape_uri: 10\n", "10", true, ""},
      {"scrape_uri:\ninsecure: ~\n", "", false, ""},
      {"port: 9100\nlog: {level: info}\n", "keep", true, ""},
      {"---\n", "", false, ""},
      {"", "keep", true, "EOF"},
      {"# comments only\n\n", "keep", true, "EOF"},
      {"insecure: maybe\nscrape_uri: s\n", "s", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool"},
      {"insecure: \"true\"\n", "keep", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"insecure: 1\n", "keep", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"insecure: y\n", "keep", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `y` into bool"},
      {"exporter_metrics: true\nstream_details: yes\n", "keep", true, "", true, true},
      {"stream_details: on\n", "keep", true, "", false, true},
      {"exporter_metrics: false\n", "keep", true, ""},
      {"exporter_metrics: 1\n", "keep", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"stream_details: \"true\"\n", "keep", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"scrape_uri: {a: b}\n", "keep", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"scrape_uri: x\n  bad: indent\n", "keep", true, "yaml: line 2, column 6: illegal map value"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.doc);
    lines_->got.clear();
    // "keep" and true mark which fields a document left alone; the two flags start false.
    config::Settings s{"keep", true};
    const auto st = Unpack(path, s);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.doc;
    EXPECT_EQ(s.ScrapeUri, c.scrape_uri) << c.doc;
    EXPECT_EQ(s.Insecure, c.insecure) << c.doc;
    EXPECT_EQ(s.ExporterMetrics, c.exporter_metrics) << c.doc;
    EXPECT_EQ(s.StreamDetails, c.stream_details) << c.doc;
    // No document case logs anything; errors are only returned.
    EXPECT_EQ(lines_->got, std::vector<std::string>{}) << c.doc;
  }
}

// A missing file is not an error: settings stay untouched and two lines are logged.
TEST_F(UnpackTest, MissingFileIsNoError) {
  const std::string path = (dir_.path() / "missing.yaml").string();
  config::Settings s{"keep", true};
  EXPECT_TRUE(Unpack(path, s).ok());
  EXPECT_EQ(s.ScrapeUri, "keep");
  EXPECT_EQ(lines_->got, (std::vector<std::string>{"error: " + path + " file not found",
                                                   "debug: Use default config"}));
}

TEST_F(UnpackTest, FileThatCannotBeOpenedOrRead) {
  // A socket has a status but cannot be opened.
  const std::string sock = (dir_.path() / "sock").string();
  // bind creates a socket file at the path; opening it fails with ENXIO, the "no such device or
  // address" text.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size-1 bytes keeps the zero-initialized last byte as the terminator.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  config::Settings s;
  auto st = Unpack(sock, s);
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + sock + ": no such device or address");
  EXPECT_EQ(lines_->got, std::vector<std::string>{"error: Failed to open config file: open " +
                                                  sock + ": no such device or address"});
  // A directory opens but cannot be read: the error is returned for the caller to log.
  lines_->got.clear();
  // The directory opens but reading it fails with EISDIR; unlike the open failure, nothing is
  // logged.
  st = Unpack(dir_.path().string(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read " + dir_.path().string() + ": is a directory");
  EXPECT_TRUE(lines_->got.empty());
}

}  // namespace
}  // namespace marlquist::exporter
