#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/pool.h"

namespace marlquist::platform::base {
namespace {

// Counts live objects, so that a test sees which ones were freed.
std::atomic<int> live{0};
struct Counted {
  Counted() { ++live; }
  ~Counted() { --live; }
  int uses = 0;
};

TEST(Pool, KeepsAtMostMaxIdleAndOnlySmallObjects) {
  live = 0;
  {
    Pool<Counted> pool(2, 100);
    EXPECT_EQ(pool.Take(), nullptr);
    pool.Give(std::make_unique<Counted>(), 100);  // at the bound: kept
    pool.Give(std::make_unique<Counted>(), 101);  // past it: freed
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(live, 1);
    pool.Give(std::make_unique<Counted>(), 0);
    pool.Give(std::make_unique<Counted>(), 0);  // no room: freed
    EXPECT_EQ(pool.idle(), 2u);
    EXPECT_EQ(live, 2);
    pool.Give(nullptr, 0);
    EXPECT_EQ(pool.idle(), 2u);

    auto a = pool.Take();
    auto b = pool.Take();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.Take(), nullptr);
    pool.Give(std::move(a), 0);
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);  // the pool freed what it held
}

TEST(Pool, KeepsOneLargeObjectAndHandsOutTheLargestFirst) {
  live = 0;
  {
    Pool<Counted> pool(4, 100, 10);
    auto big = std::make_unique<Counted>();
    Counted* const kept = big.get();
    pool.Give(std::make_unique<Counted>(), 10);  // at the large bound: small
    pool.Give(std::move(big), 50);
    pool.Give(std::make_unique<Counted>(), 11);  // a second large one: freed
    pool.Give(std::make_unique<Counted>(), 3);
    EXPECT_EQ(pool.idle(), 3u);
    EXPECT_EQ(live, 3);

    auto first = pool.Take();
    EXPECT_EQ(first.get(), kept);
    pool.Give(std::make_unique<Counted>(), 60);  // the large place is free again
    EXPECT_EQ(pool.idle(), 3u);
    EXPECT_NE(pool.Take().get(), nullptr);
    pool.Give(std::move(first), 50);
    EXPECT_EQ(pool.idle(), 3u);
    EXPECT_EQ(pool.Take().get(), kept);
  }
  EXPECT_EQ(live, 0);
}

// Of objects that hold as much, the last given back comes out first: scrapes one after another
// keep using one connection handle (and its warm connection) rather than taking turns.
TEST(Pool, EqualObjectsComeOutLastGivenFirst) {
  Pool<Counted> pool(4, 100);
  auto a = std::make_unique<Counted>();
  auto b = std::make_unique<Counted>();
  Counted* const last = b.get();
  pool.Give(std::move(a), 0);
  pool.Give(std::move(b), 0);
  for (int round = 0; round < 3; ++round) {
    auto got = pool.Take();
    EXPECT_EQ(got.get(), last) << round;
    pool.Give(std::move(got), 0);
  }
}

// The order objects come out in, given back in order with the sizes listed: the largest first,
// of equal ones the last given back, whatever was taken from between them.
TEST(Pool, TakeOrder) {
  const struct {
    std::vector<size_t> given;  // retained bytes of objects 0, 1, 2, ...
    std::vector<size_t> taken;  // the objects in the order Take hands them out
  } cases[] = {
      {{0, 0, 0}, {2, 1, 0}},        // all equal
      {{5, 0, 0}, {0, 2, 1}},        // the largest given first
      {{0, 5, 0}, {1, 2, 0}},        // ... in the middle
      {{0, 0, 5}, {2, 1, 0}},        // ... last
      {{1, 3, 2}, {1, 2, 0}},        // all different
      {{3, 0, 3, 0}, {2, 0, 3, 1}},  // two ties
  };
  for (const auto& c : cases) {
    Pool<Counted> pool(4, 100);
    std::vector<Counted*> objects;
    for (size_t retained : c.given) {
      auto p = std::make_unique<Counted>();
      objects.push_back(p.get());
      pool.Give(std::move(p), retained);
    }
    const std::string where = testing::PrintToString(c.given);
    for (size_t want : c.taken) {
      auto got = pool.Take();
      EXPECT_EQ(got.get(), objects[want]) << where << " object " << want;
    }
    EXPECT_EQ(pool.Take(), nullptr) << where;
  }
}

TEST(Pool, ConcurrentTakeAndGiveNeverShareAnObject) {
  live = 0;
  Pool<Counted> pool(3, 1);
  std::vector<std::thread> threads;
  std::atomic<bool> shared{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto p = pool.Take();
        if (p == nullptr) p = std::make_unique<Counted>();
        if (++p->uses != 1) shared = true;
        --p->uses;
        pool.Give(std::move(p), (i + t) % 5 == 0 ? 2 : 1);  // some are too big to keep
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(shared);
  EXPECT_LE(pool.idle(), 3u);
  EXPECT_EQ(live, static_cast<int>(pool.idle()));
}

}  // namespace
}  // namespace marlquist::platform::base
