/*
 * Tests LoadConfig, which reads a YAML file into an exporter::Config that the caller has filled
 * with the defaults, and logs what it did. The fixture captures log lines in SetUp and restores
 * the default log in TearDown, and Write puts each document into the same file in a temporary
 * directory. Read and parse failures still return ok: the log says the default config is used,
 * fields that did decode can still be set, and unknown top-level keys give warnings. A
 * web_config_file that is not a file name is the case here that makes LoadConfig return an error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "logger/logger.h"
#include "server/load_config.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace marlquist::server {
namespace {

using platform::base::Duration;

class LoadConfigTest : public testing::Test {
 protected:
  void SetUp() override { capture_ = testing_support::CaptureLog(); }
  // Restores the default log so later tests do not write into this capture.
  void TearDown() override { logger::InitDefaultLog(); }

  // Each call overwrites the same marlquist.yaml; binary mode keeps the line ends exactly as
  // written.
  std::string Write(const std::string& content) {
    const std::string p = (dir_.path() / "marlquist.yaml").string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  testing_support::TempDir dir_{"mq-loadconfig"};
  std::shared_ptr<testing_support::LogLines> capture_;
};

// Starts from the defaults and applies one change; the captureless lambdas in the table convert to
// this function pointer.
exporter::Config With(void (*edit)(exporter::Config&)) {
  exporter::Config c = exporter::Defaults();
  edit(c);
  return c;
}

// MaxAge is compared by its count, the other fields directly, and the document is printed on a
// failure.
void ExpectSame(const exporter::Config& got, const exporter::Config& want, const std::string& doc) {
  EXPECT_EQ(got.Logging.Level, want.Logging.Level) << doc;
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath) << doc;
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize) << doc;
  EXPECT_EQ(got.Logging.MaxAge.count(), want.Logging.MaxAge.count()) << doc;
  EXPECT_EQ(got.Address, want.Address) << doc;
  EXPECT_EQ(got.Port, want.Port) << doc;
  EXPECT_EQ(got.MetricsPath, want.MetricsPath) << doc;
  EXPECT_EQ(got.WebConfigFile, want.WebConfigFile) << doc;
}

// Worked cases: a null log: zeroes Logging, and a null document (--- or ~) gives a
// value-initialized Config while an empty file keeps the defaults; a later duplicate key wins,
// only the first of several documents is read, 9100.9 truncates to 9100 and 0x10 is 16. In a
// failed unmarshal the fields that decoded are kept: port: "9100" fails while address still
// becomes 0.0.0.0.
TEST_F(LoadConfigTest, DocumentsTable) {
  const std::vector<std::string> kLoaded = {"info: Loaded config file from: {path}",
                                            "info: CommonConfig file loaded"};
  auto failed = [](const std::string& why) {
    return std::vector<std::string>{"error: Failed to parse config file: " + why,
                                    "info: Use default config"};
  };
  const exporter::Config defaults = exporter::Defaults();
  // want is the whole Config after loading and lines the exact log lines in order, where {path}
  // stands for the written file's path.
  const struct {
    std::string doc;
    exporter::Config want;
    std::vector<std::string> lines;
  } cases[] = {
      {"port: 9100\n", With([](auto& c) { c.Port = 9100; }), kLoaded},
      {"log:\n  level: info\n", With([](auto& c) { c.Logging.Level = "info"; }), kLoaded},
      {"address:\n", With([](auto& c) { c.Address = ""; }), kLoaded},
      {"address: ''\nmetricsPath: /m\n",
       With([](auto& c) { c.Address = "", c.MetricsPath = "/m"; }), kLoaded},
      {"port: \"9100\"\naddress: 0.0.0.0\n", With([](auto& c) { c.Address = "0.0.0.0"; }),
       failed("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9100` into int64")},
      {"log:\n  max_age: 3600\n", With([](auto& c) { c.Logging.MaxAge = Duration(3600); }),
       kLoaded},
      {"log:\n  max_age: 1h\n", With([](auto& c) { c.Logging.MaxAge = std::chrono::hours(1); }),
       kLoaded},
      {"log: {max_age: 2.9, max_size: 512}\n",
       With([](auto& c) { c.Logging.MaxAge = Duration(2), c.Logging.MaxSize = "512"; }), kLoaded},
      {"log:\n  max_size: 1.5 GB\n  log_path: /tmp/x.log\n",
       With([](auto& c) { c.Logging.MaxSize = "1.5 GB", c.Logging.LogPath = "/tmp/x.log"; }),
       kLoaded},
      {"", defaults, kLoaded},
      {"# nothing but a comment\n\n", defaults, kLoaded},
      {"log:\n", With([](auto& c) { c.Logging = {}; }), kLoaded},
      {"log: ~\nport: 1\n", With([](auto& c) { c.Logging = {}, c.Port = 1; }), kLoaded},
      {"---\n", exporter::Config{}, kLoaded},
      {"~\n", exporter::Config{}, kLoaded},
      {"port: 1\nport: 2\n", With([](auto& c) { c.Port = 2; }), kLoaded},
      {"web_config_file: /etc/web.yml\n", With([](auto& c) { c.WebConfigFile = "/etc/web.yml"; }),
       kLoaded},
      {"web_config_file:\n", defaults, kLoaded},
      {"log: {level: info}\nlog: {log_path: /l}\n",
       With([](auto& c) { c.Logging.Level = "info", c.Logging.LogPath = "/l"; }), kLoaded},
      {"port: 1\n---\nport: 2\n", With([](auto& c) { c.Port = 1; }), kLoaded},
      {"port: 9100.9\n", With([](auto& c) { c.Port = 9100; }), kLoaded},
      {"port: -1e3\n", With([](auto& c) { c.Port = -1000; }), kLoaded},
      {"port: 0x10\n", With([](auto& c) { c.Port = 16; }), kLoaded},
      {"Port: 1\nmetricspath: /x\nscrape_uri: http://x\ninsecure: true\n",
       defaults,
       {"warning: Unknown key \"Port\" on line 1 of the config file is not read",
        "warning: Unknown key \"metricspath\" on line 2 of the config file is not read", kLoaded[0],
        kLoaded[1]}},
      {"port: 9100\nweb_config_fle: /etc/web.yml\n",
       With([](auto& c) { c.Port = 9100; }),
       {"warning: Unknown key \"web_config_fle\" on line 2 of the config file is not read",
        kLoaded[0], kLoaded[1]}},
      // The optional routes' keys are read by their own decoder.
      {"health_endpoints: true\nprobe_targets: {}\n", defaults, kLoaded},
      // Only top-level keys are told: a nested record's keys are its own business.
      {"log:\n  levle: info\n", defaults, kLoaded},
      {"port: x\nweb_config_fle: /w\n",
       defaults,
       {"warning: Unknown key \"web_config_fle\" on line 2 of the config file is not read",
        "error: Failed to parse config file: yaml: unmarshal errors:\n"
        "  line 1: cannot unmarshal !!str `x` into int64",
        "info: Use default config"}},
      {"port: abc\nlog:\n  max_age: soon\n  level: warn\n  max_size: [1]\n",
       With([](auto& c) { c.Logging.Level = "warn"; }),
       failed("yaml: unmarshal errors:\n"
              "  line 1: cannot unmarshal !!str `abc` into int64\n"
              "  line 3: cannot unmarshal !!str `soon` into time.Duration\n"
              "  line 5: cannot unmarshal !!seq into string")},
      {"port: true\naddress: yes\n", With([](auto& c) { c.Address = "yes"; }),
       failed("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int64")},
      {"port: 99999999999999999999\n", defaults,
       failed("yaml: unmarshal errors:\n"
              "  line 1: cannot unmarshal !!int `9999999...` into int64")},
      {"log: nope\n", defaults,
       failed(
           "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `nope` into logger.Config")},
      {"- port\n", defaults,
       failed("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into exporter.Config")},
      {"base: &b 7\nport: *b\n",
       With([](auto& c) { c.Port = 7; }),
       {"warning: Unknown key \"base\" on line 1 of the config file is not read", kLoaded[0],
        kLoaded[1]}},
      {"port: 1\naddress: [\n",
       defaults,
       {"error: Failed to parse config file: yaml: line 3, column 1: end of sequence flow not "
        "found",
        "info: Use default config",
        "warning: Keys of the config file not read: \"port\" (line 1), \"address\" (line 2)"}},
      {"# web\n'web_config_file': /etc/web.yml\naddress:   0.0.0.0\n  bad: [\n\"port\":\n"
       "- x\nplain text\n",
       defaults,
       {"error: Failed to parse config file: yaml: line 4, column 6: illegal map value",
        "info: Use default config",
        "warning: Keys of the config file not read: \"web_config_file\" (line 2), \"address\" "
        "(line 3), \"port\" (line 5)"}},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.doc);
    capture_->got.clear();
    // Each case starts from the defaults, so want shows exactly what loading changed.
    exporter::Config got = exporter::Defaults();
    // Loading returns ok in every case of this table, failures included; only the log tells them
    // apart.
    EXPECT_TRUE(LoadConfig(path, got).ok());
    ExpectSame(got, c.want, c.doc);
    std::vector<std::string> want_lines;
    for (std::string l : c.lines) {
      // 6 is the length of "{path}", which is replaced with the file just written.
      if (auto at = l.find("{path}"); at != std::string::npos) l.replace(at, 6, path);
      want_lines.push_back(l);
    }
    // Order counts: unknown-key warnings come before the loaded lines, but after a syntax error
    // the keys not read are listed after "Use default config".
    EXPECT_EQ(capture_->got, want_lines) << c.doc;
  }
}

// A web configuration asked for in a form that cannot be used stops the start instead of
// falling back to open HTTP; other misfits beside a good one do not.
TEST_F(LoadConfigTest, UnusableWebConfigKeyFails) {
  // With web_config_file given twice, an unusable first one does not fail the load when a later
  // one is a file name, and a bad port beside a good web_config_file only logs.
  const struct {
    std::string doc;
    std::string error;  // empty: loads
  } cases[] = {
      {"web_config_file: [a]\n", "web_config_file on line 1 is not a file name"},
      {"port: 1\nweb_config_file: {a: b}\n", "web_config_file on line 2 is not a file name"},
      {"web_config_file: [a]\nweb_config_file: /w.yml\nport: x\n", ""},
      {"port: x\nweb_config_file: /w.yml\n", ""},
  };
  for (const auto& c : cases) {
    exporter::Config got = exporter::Defaults();
    auto st = LoadConfig(Write(c.doc), got);
    // An ok status means the document loaded; a refusal names the line of the offending key.
    EXPECT_EQ(st.ok(), c.error.empty()) << c.doc;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), c.error) << c.doc;
    }
  }
}

// A missing file and a directory are both read failures: ok status, the defaults untouched, and
// two log lines giving the reason.
TEST_F(LoadConfigTest, UnreadableFileKeepsDefaults) {
  const std::string missing = (dir_.path() / "missing.yaml").string();
  for (const auto& [path, reason] :
       {std::pair{missing, "open " + missing + ": no such file or directory"},
        std::pair{dir_.path().string(), "read " + dir_.path().string() + ": is a directory"}}) {
    capture_->got.clear();
    exporter::Config got = exporter::Defaults();
    EXPECT_TRUE(LoadConfig(path, got).ok());
    ExpectSame(got, exporter::Defaults(), path);
    EXPECT_EQ(capture_->got,
              (std::vector<std::string>{"error: Failed to read config file: " + reason,
                                        "info: Use default config"}));
  }
}

}  // namespace
}  // namespace marlquist::server
