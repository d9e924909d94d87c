// libcurl is opened by the first fetch, not at start: a binary of its own, so that no other test
// has loaded it first.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics/stat_fetcher.h"
#include "metrics_stub_server.h"
#include "support/fixture.h"

namespace marlquist::metrics {
namespace {

using testing::HttpReply;
using testing::StubServer;

bool CurlLoaded() {
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);  // drops only the reference NOLOAD took
  return h != nullptr;
}

TEST(CurlLibraryTest, OpenedByTheFirstFetchesWhicheverThreadComesFirst) {
  const std::string body =
      testing_support::Fixture("nginx-rtmp", "stat-01-one-stream-one-publisher.xml");
  StubServer stub([&](const std::string&) { return HttpReply(200, body); });
  StatFetcher fetcher(stub.Url("/stat"));
  ASSERT_FALSE(CurlLoaded()) << "libcurl mapped before any fetch";

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { good += fetcher.Fetch().ok() ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_TRUE(CurlLoaded());
}

}  // namespace
}  // namespace marlquist::metrics
