// libcurl is opened by the first fetch, not at start: a binary of its own, so that no other test
// has loaded it first.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fetch/fetcher.h"
#include "support/fixture.h"
#include "support/stub_stat_server.h"

namespace marlquist::fetch {
namespace {

using testing_support::stub::HttpReply;
using testing_support::stub::StubServer;

bool CurlLoaded() {
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);  // drops only the reference NOLOAD took
  return h != nullptr;
}

struct Discard final : BodySink {
  void Feed(std::string_view) override {}
};

TEST(CurlLibraryTest, OpenedByTheFirstFetchesWhicheverThreadComesFirst) {
  const std::string body =
      testing_support::Fixture("nginx-rtmp", "stat-01-one-stream-one-publisher.xml");
  StubServer stub([&](const std::string&) { return HttpReply(200, body); });
  StatFetcher fetcher(stub.Url("/stat"));
  ASSERT_FALSE(CurlLoaded()) << "libcurl mapped before any fetch";

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Discard sink;
      good += fetcher.Fetch(sink).ok() ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_TRUE(CurlLoaded());
}

}  // namespace
}  // namespace marlquist::fetch
