// The rotator finds its way back when the ground moves under an open log file.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "logger/file_rotator.h"
#include "support/slurp.h"
#include "support/temp_dir.h"

namespace marlquist::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::Slurp;

class RotatorRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = dir_.path() / "log";
    base_ = (logDir_ / "app.log").string();
  }

  static void MustWrite(FileRotator& r, const std::string& line) {
    auto n = r.Write(line);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }

  testing_support::TempDir dir_{"mq-rotrec"};
  fs::path logDir_;
  std::string base_;
};

// Without the check, lines would go on into the unlinked file and be lost for good.
TEST_F(RotatorRecoveryTest, RemovedFileOrDirectoryIsMadeAgain) {
  FileRotator r(base_, 1'000'000, 1000h);
  MustWrite(r, "one\n");
  fs::remove(base_);
  MustWrite(r, "two\n");
  EXPECT_EQ(Slurp(base_), "two\n");
  fs::remove_all(logDir_);
  MustWrite(r, "three\n");
  EXPECT_EQ(Slurp(base_), "three\n");
}

TEST_F(RotatorRecoveryTest, PathTakenByADirectoryFailsUntilItIsGone) {
  FileRotator r(base_, 1'000'000, 1000h);
  MustWrite(r, "one\n");
  fs::rename(base_, base_ + ".moved");
  fs::create_directory(base_);
  for (int i = 0; i < 2; ++i) {
    auto n = r.Write("lost\n");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "open " + base_ + ": is a directory");
  }
  fs::remove(base_);
  MustWrite(r, "back\n");
  EXPECT_EQ(Slurp(base_), "back\n");
  EXPECT_EQ(Slurp(base_ + ".moved"), "one\n");
}

TEST_F(RotatorRecoveryTest, ReplacedFileIsTakenOver) {
  FileRotator r(base_, 1'000'000, 1000h);
  MustWrite(r, "one\n");
  fs::rename(base_, base_ + ".old");
  std::ofstream(base_, std::ios::binary) << "fresh\n";
  MustWrite(r, "two\n");
  EXPECT_EQ(Slurp(base_), "fresh\ntwo\n");
  EXPECT_EQ(Slurp(base_ + ".old"), "one\n");
}

// A file size limit makes the kernel write part of a line and then refuse the rest, as a disk
// that fills up in the middle of a line does.
TEST_F(RotatorRecoveryTest, LineCutShortByAFullDiskLeavesNoHalfLine) {
  FileRotator r(base_, 1'000'000, 1000h);
  MustWrite(r, "first line\n");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto n = r.Write("a line too long to fit\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "write " + base_ + ": file too large");
  EXPECT_EQ(Slurp(base_), "first line\n");
  MustWrite(r, "next\n");
  EXPECT_EQ(Slurp(base_), "first line\nnext\n");
}

}  // namespace
}  // namespace marlquist::logger
