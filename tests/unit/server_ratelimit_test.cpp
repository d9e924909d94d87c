/*
 * Tests the Ratelimit middleware step. It is built from a token bucket plus the interval and size
 * flag values and logs its set-up. Then, for each request, it either passes untouched or writes a
 * 429 and sets the request's Error. The fixture sends log lines to a LogLines sink at debug level
 * and restores the default log afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "logger/plain_formatter.h"
#include "server/ratelimit_step.h"
#include "support/log_lines.h"

namespace marlquist::server {
namespace {

using namespace std::chrono_literals;
using testing_support::LogLines;

class RatelimitStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitDefaultLog();
    logger::SetFormatter(std::make_unique<logger::PlainFormatter>(-1, false));
    logger::SetOutput(log_);
    logger::SetThreshold(logger::Level::kDebug);
  }
  void TearDown() override { logger::InitDefaultLog(); }

  // Runs the step on a fresh request; returns the writer and whether the request was refused.
  struct Outcome {
    bool refused;
    platform::http::ResponseWriter w;
  };
  Outcome Run(const HandlerFunc& step) {
    platform::http::Request http;
    http.method = "GET";
    http.path = "/metrics";
    Outcome out{false, {}};
    // The request starts with no Error; the step signals a refusal only by setting it, which Run
    // reads back.
    Request req{http, out.w, std::nullopt};
    step(req);
    out.refused = req.Error.has_value();
    if (out.refused) {
      EXPECT_EQ(req.Error->message(), "rate limited");
    }
    return out;
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

TEST_F(RatelimitStepTest, LogsSetUpLinesWithFlagValues) {
  // The debug line reports the flag values passed in, 1.5s and 7, not the bucket's own 1s and 100.
  Ratelimit(std::make_shared<ratelimit::RateLimiter>(1s, 100), 1500ms, 7);
  EXPECT_EQ(log_->got, (std::vector<std::string>{
                           "level=info msg=\"ratelimit middleware init\"\n",
                           "level=debug msg=\"ratelimit middleware init rateLimitInterval: 1.5s, "
                           "rateLimitSize: 7\\n\"\n"}));
}

TEST_F(RatelimitStepTest, PassesBurstThenAnswers429) {
  auto bucket = std::make_shared<ratelimit::RateLimiter>(1h, 2);  // no refill thread
  const HandlerFunc step = Ratelimit(bucket, 1h, 2);
  log_->got.clear();
  // A bucket of 2 lets exactly two requests through, and passing ones leave the writer untouched.
  for (int i = 0; i < 2; ++i) {
    auto out = Run(step);
    EXPECT_FALSE(out.refused) << i;
    EXPECT_FALSE(out.w.HeaderWritten()) << i;
  }
  for (int i = 0; i < 2; ++i) {
    auto out = Run(step);
    EXPECT_TRUE(out.refused);
    EXPECT_EQ(out.w.Status(), 429);
    EXPECT_EQ(out.w.GetHeader("Content-Type"), "text/html");
    EXPECT_EQ(out.w.BodyBytes(), "rate limited");
  }
  // Refill restores tokens by hand, since the hour-long interval never refills during the test.
  bucket->Refill();
  EXPECT_FALSE(Run(step).refused);
  EXPECT_TRUE(log_->got.empty());  // refusals are not logged
}

TEST_F(RatelimitStepTest, WithoutBucketEveryRequestPasses) {
  // A null bucket still logs both set-up lines and then lets every request through without writing
  // an answer.
  const HandlerFunc step = Ratelimit(nullptr, platform::base::Duration(0), 0);
  EXPECT_EQ(log_->got.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    auto out = Run(step);
    EXPECT_FALSE(out.refused);
    EXPECT_FALSE(out.w.HeaderWritten());
  }
}

}  // namespace
}  // namespace marlquist::server
