#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
using Files = std::map<std::string, std::string>;

using testing_support::Slurp;

void Put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    base_ = (dir_.path() / "app.log").string();
  }

  std::string Numbered(int i) const { return base_ + "." + std::to_string(i); }
  // Contents of the base file and of .1 to .7, absent files left out.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    if (auto s = Slurp(base_)) out["base"] = *s;
    for (int i = 1; i <= 7; ++i) {
      if (auto s = Slurp(Numbered(i))) out[std::to_string(i)] = *s;
    }
    return out;
  }
  void MustWrite(FileRotator& r, const std::string& line) {
    auto n = r.Write(line);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, line.size());
  }

  testing_support::TempDir dir_{"mq-rotator"};
  std::string base_;
};

TEST_F(RotatorTest, CreatesDirectoryAtOnceAndFileAtFirstLine) {
  const std::string base = (dir_.path() / "a" / "b" / "x.log").string();
  FileRotator r(base, 100, kHour);
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(base));
  MustWrite(r, "one\n");
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
  MustWrite(r, "two\n");
  EXPECT_EQ(Slurp(base), "one\ntwo\n");
}

// A taken-over file counts with its size; the test is strict, so equal does not rotate.
TEST_F(RotatorTest, SizeBoundaryOfTakenOverFile) {
  struct Case {
    size_t existing;
    int64_t maxSize;
    bool rotates;
  };
  const Case cases[] = {
      {10, 10, false}, {11, 10, true}, {0, 0, false}, {1, 0, true}, {0, -1, true},
  };
  for (const auto& c : cases) {
    dir_.Clear();
    const std::string old(c.existing, 'o');
    Put(base_, old);
    FileRotator r(base_, c.maxSize, kHour);
    MustWrite(r, "new\n");
    const Files want =
        c.rotates ? Files{{"base", "new\n"}, {"1", old}} : Files{{"base", old + "new\n"}};
    EXPECT_EQ(Snapshot(), want) << "existing " << c.existing << " max " << c.maxSize;
  }
}

// The line that carries the count past the limit still goes in; the next starts a new file.
TEST_F(RotatorTest, RotatesBeforeTheLineAfterTheLimit) {
  FileRotator r(base_, 8, kHour);
  MustWrite(r, "aaaa\n");  // 5
  MustWrite(r, "bbbb\n");  // 10 > 8 after this line
  MustWrite(r, "cccc\n");
  EXPECT_EQ(Snapshot(), (Files{{"base", "cccc\n"}, {"1", "aaaa\nbbbb\n"}}));
}

TEST_F(RotatorTest, ZeroAndNegativeLimits) {
  struct Case {
    const char* name;
    int64_t maxSize;
    platform::base::Duration maxAge;
    Files want;
  };
  const Case cases[] = {
      // Zero size: one line per file, the first file created at the first line.
      {"size 0", 0, kHour, {{"base", "3\n"}, {"1", "2\n"}, {"2", "1\n"}}},
      // Negative size: rotates before every line, the first included (the fresh empty file).
      {"size -1", -1, kHour, {{"base", "3\n"}, {"1", "2\n"}, {"2", "1\n"}, {"3", ""}}},
      // Zero age: some time always passes, so the same as a negative size.
      {"age 0",
       100,
       platform::base::Duration(0),
       {{"base", "3\n"}, {"1", "2\n"}, {"2", "1\n"}, {"3", ""}}},
      {"age -1s", 100, -1s, {{"base", "3\n"}, {"1", "2\n"}, {"2", "1\n"}, {"3", ""}}},
  };
  for (const auto& c : cases) {
    dir_.Clear();
    FileRotator r(base_, c.maxSize, c.maxAge);
    for (const char* line : {"1\n", "2\n", "3\n"}) MustWrite(r, line);
    EXPECT_EQ(Snapshot(), c.want) << c.name;
  }
}

TEST_F(RotatorTest, OldFileTakenOverRotatesAtFirstLine) {
  for (const bool old : {true, false}) {
    dir_.Clear();
    Put(base_, "before\n");
    const auto mtime = fs::file_time_type::clock::now() - (old ? 2h : 10min);
    fs::last_write_time(base_, mtime);
    FileRotator r(base_, 1'000'000, kHour);
    MustWrite(r, "now\n");
    const Files want =
        old ? Files{{"base", "now\n"}, {"1", "before\n"}} : Files{{"base", "before\nnow\n"}};
    EXPECT_EQ(Snapshot(), want) << (old ? "two hours old" : "ten minutes old");
  }
}

TEST_F(RotatorTest, NumberedChain) {
  struct Case {
    const char* name;
    Files before;
    Files after;  // after one rotation writing "new\n"
  };
  const Case cases[] = {
      {"gap moves up",
       {{"base", "b"}, {"1", "one"}, {"3", "three"}},
       {{"base", "new\n"}, {"1", "b"}, {"2", "one"}, {"4", "three"}}},
      {"full chain drops .4, keeps stray .7",
       {{"base", "b"}, {"1", "one"}, {"2", "two"}, {"3", "three"}, {"4", "four"}, {"7", "seven"}},
       {{"base", "new\n"}, {"1", "b"}, {"2", "one"}, {"3", "two"}, {"4", "three"}, {"7", "seven"}}},
      {"only .5 beside",
       {{"base", "b"}, {"5", "five"}},
       {{"base", "new\n"}, {"1", "b"}, {"5", "five"}}},
  };
  for (const auto& c : cases) {
    dir_.Clear();
    for (const auto& [name, text] : c.before)
      Put(name == "base" ? base_ : base_ + "." + name, text);
    FileRotator r(base_, 0, kHour);
    MustWrite(r, "new\n");
    EXPECT_EQ(Snapshot(), c.after) << c.name;
  }
}

TEST_F(RotatorTest, AtMostFiveFilesOverManyRotations) {
  FileRotator r(base_, 0, kHour);
  for (int i = 0; i < 20; ++i) MustWrite(r, std::to_string(i) + "\n");
  EXPECT_EQ(Snapshot(),
            (Files{{"base", "19\n"}, {"1", "18\n"}, {"2", "17\n"}, {"3", "16\n"}, {"4", "15\n"}}));
}

// Failures are returned with the operation, the path and the reason; once the cause is gone
// the next line is logged again without any restart.
TEST_F(RotatorTest, FailuresReportAndRecover) {
  struct Case {
    const char* name;
    std::string base;
    int64_t maxSize;
    std::function<void()> breakIt;
    std::string error;
    std::function<void()> mendIt;
  };
  const std::string blocker = (dir_.path() / "blocker").string();
  const std::string under = blocker + "/x.log";
  const Case cases[] = {
      {"parent is a regular file", under, 100, [&] { Put(blocker, "file"); },
       "stat " + under + ": not a directory", [&] { fs::remove(blocker); }},
      {"base is a directory", base_, 100, [&] { fs::create_directories(base_ + "/d"); },
       "open " + base_ + ": is a directory", [&] { fs::remove_all(base_); }},
      {"rotation cannot remove .4", base_, 0,
       [&] {
         Put(base_, "old\n");
         fs::create_directories(Numbered(4) + "/d");
       },
       "remove " + base_ + ".4: directory not empty", [&] { fs::remove_all(Numbered(4)); }},
  };
  for (const auto& c : cases) {
    dir_.Clear();
    c.breakIt();
    FileRotator r(c.base, c.maxSize, kHour);
    for (int i = 0; i < 2; ++i) {  // every line fails while the cause stays
      auto n = r.Write("lost\n");
      ASSERT_FALSE(n.ok()) << c.name;
      EXPECT_EQ(n.error().message(), c.error) << c.name;
    }
    c.mendIt();
    MustWrite(r, "back\n");
    EXPECT_EQ(Slurp(c.base), "back\n") << c.name;
  }
  // The failed rotation left the old file in place; the recovered one moved it to .1.
  EXPECT_EQ(Slurp(Numbered(1)), "old\n");
}

// Writes to a device that is always full fail. The device is reached through a link in the
// temp dir, so that even a rotation could only ever move the link.
TEST_F(RotatorTest, FailedWriteIsReported) {
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_symlink("/dev/full", base_);
  FileRotator r(base_, 1'000'000, 1'000'000h);
  for (int i = 0; i < 2; ++i) {
    auto n = r.Write("line\n");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "write " + base_ + ": no space left on device");
  }
  EXPECT_TRUE(fs::is_symlink(base_));
  EXPECT_FALSE(fs::exists(Numbered(1)));
}

}  // namespace
}  // namespace marlquist::logger
