#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/basic_auth.h"
#include "support/threads.h"

namespace web = marlquist::platform::web;
using marlquist::testing_support::WaitUntil;

namespace {

// Made with `htpasswd -nbBC 4 <user> <password>`.
constexpr const char* kAlice =
    "$2y$04$vCdDSYMfmWIsovEEgS5nBOtmJMu9vdXUBFgPdmXG/7RlVZY3FQLmG";  // secret
constexpr const char* kBob =
    "$2y$04$gOtmf5iTUlBg/WWxXpKmDeu4skaUXe7fcwsIySh.D7bAWuffJtUP2";  // pässwörd
constexpr const char* kCarol =
    "$2y$04$3MLC98PtaqbMcbZGAPJXNe4Jx88I1FkDEmzztQkFeotw6AtoIsMmG";  // other

using Users = std::map<std::string, std::string, std::less<>>;

TEST(BasicAuthHeader, Table) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", {{"alice", "secret"}}},
      {"bAsIc YWxpY2U6c2VjcmV0", {{"alice", "secret"}}},            // scheme case-blind
      {"Basic YWxpY2U6OnM6", {{"alice", ":s:"}}},                   // split at the first colon
      {"Basic YWxpY2U6", {{"alice", ""}}},                          // empty password
      {"Basic cMOkdHJpOnDDpHNzd8O2cmQ=", {{"pätri", "pässwörd"}}},  // UTF-8 kept as bytes
      {"Basic /w==Og==", std::nullopt},                             // padding inside
      {"Basic /zr/", {{"\xff", "\xff"}}},                           // not UTF-8: bytes as sent
      {"", std::nullopt},                                           // no header
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},                    // other scheme
      {"Basic", std::nullopt},
      {"BasicYWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic  YWxpY2U6c2VjcmV0", std::nullopt},  // two spaces
      {"Basic YWxpY2U6c2VjcmV0=", std::nullopt},  // bad length
      {"Basic YWxpY2U6c2VjcmV", std::nullopt},    // missing padding
      {"Basic YWxp Y2U6c2VjcmV0", std::nullopt},  // not in the alphabet
      {"Basic YWxpY2U-c2VjcmV0", std::nullopt},   // URL alphabet
      {"Basic YWxpY2U=", std::nullopt},           // no colon
      {"Basic OnNlY3JldA==", std::nullopt},       // empty user
      {"Basic YQA6Yg==", std::nullopt},           // NUL byte
      {"Basic ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = web::ParseBasicAuthorization(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.want->first) << c.header;
      EXPECT_EQ(got->password, c.want->second) << c.header;
    }
  }
}

TEST(BasicAuthHash, RecognisesBcryptOnly) {
  EXPECT_TRUE(web::IsBcryptHash(kAlice));
  EXPECT_TRUE(web::IsBcryptHash("$2a$31$" + std::string(kAlice).substr(7)));
  EXPECT_TRUE(web::IsBcryptHash("$2b$10$" + std::string(kAlice).substr(7)));
  const std::string tail = std::string(kAlice).substr(7);
  for (const std::string& bad : {
           std::string("$2x$04$") + tail,  // the broken variant
           std::string("$2$04$") + tail,
           std::string("$2y$03$") + tail,  // cost too low
           std::string("$2y$32$") + tail,  // cost too high
           std::string("$2y$4$") + tail,
           std::string("$2y$04$") + tail.substr(1),
           std::string("$2y$04$") + tail + "A",
           std::string("$2y$04$") + tail.substr(1) + "!",
           std::string("$1$abc$def"),
           std::string("secret"),
           std::string(),
       }) {
    EXPECT_FALSE(web::IsBcryptHash(bad)) << bad;
  }
}

TEST(BasicAuthChecker, VerifiesAgainstBcrypt) {
  const Users users{{"alice", kAlice}, {"bob", kBob}};
  web::BasicAuthChecker checker;
  EXPECT_TRUE(checker.Check(users, {"alice", "secret"}));
  EXPECT_TRUE(checker.Check(users, {"bob", "pässwörd"}));
  EXPECT_FALSE(checker.Check(users, {"alice", "Secret"}));
  EXPECT_FALSE(checker.Check(users, {"alice", "secret "}));
  EXPECT_FALSE(checker.Check(users, {"bob", "secret"}));
  EXPECT_FALSE(checker.Check(users, {"Alice", "secret"}));
  // An unknown user still costs a bcrypt run.
  const auto before = checker.BcryptRuns();
  EXPECT_FALSE(checker.Check(users, {"mallory", "secret"}));
  EXPECT_EQ(checker.BcryptRuns(), before + 1);
  EXPECT_FALSE(checker.Check(Users{{"dave", "ab01FAX.bQRSU"}}, {"dave", "x"}));  // DES crypt
}

TEST(BasicAuthChecker, CachesSuccessesOnly) {
  Users users{{"alice", kAlice}};
  web::BasicAuthChecker checker;
  ASSERT_TRUE(checker.Check(users, {"alice", "secret"}));
  EXPECT_EQ(checker.BcryptRuns(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(checker.Check(users, {"alice", "secret"}));
  EXPECT_EQ(checker.BcryptRuns(), 1u);  // hits run no bcrypt

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(checker.Check(users, {"alice", "wrong"}));
  EXPECT_EQ(checker.BcryptRuns(), 4u);  // failures are never cached
  EXPECT_EQ(checker.Cached(), 1u);

  // The same user with a new hash (a changed file): the old password misses and fails.
  users["alice"] = kCarol;
  EXPECT_FALSE(checker.Check(users, {"alice", "secret"}));
  EXPECT_EQ(checker.BcryptRuns(), 5u);
  EXPECT_TRUE(checker.Check(users, {"alice", "other"}));
  EXPECT_EQ(checker.BcryptRuns(), 6u);
}

TEST(BasicAuthChecker, CacheBoundEvictsTheLeastRecentlyUsed) {
  const Users users{{"alice", kAlice}, {"bob", kBob}, {"carol", kCarol}};
  web::BasicAuthChecker checker(2);
  ASSERT_TRUE(checker.Check(users, {"alice", "secret"}));
  ASSERT_TRUE(checker.Check(users, {"bob", "pässwörd"}));
  ASSERT_TRUE(checker.Check(users, {"alice", "secret"}));  // alice is now the most recent
  ASSERT_TRUE(checker.Check(users, {"carol", "other"}));   // bob goes
  EXPECT_EQ(checker.Cached(), 2u);
  EXPECT_EQ(checker.BcryptRuns(), 3u);
  ASSERT_TRUE(checker.Check(users, {"alice", "secret"}));
  EXPECT_EQ(checker.BcryptRuns(), 3u);
  ASSERT_TRUE(checker.Check(users, {"bob", "pässwörd"}));
  EXPECT_EQ(checker.BcryptRuns(), 4u);
  EXPECT_EQ(checker.Cached(), 2u);

  web::BasicAuthChecker uncached(0);
  ASSERT_TRUE(uncached.Check(users, {"alice", "secret"}));
  ASSERT_TRUE(uncached.Check(users, {"alice", "secret"}));
  EXPECT_EQ(uncached.BcryptRuns(), 2u);
}

TEST(BasicAuthChecker, ConcurrentChecksAgree) {
  const Users users{{"alice", kAlice}, {"bob", kBob}};
  web::BasicAuthChecker checker(1);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool a = checker.Check(users, {"alice", "secret"});
        const bool b = checker.Check(users, {"bob", (i + t) % 2 ? "pässwörd" : "nope"});
        if (!a || b != ((i + t) % 2 == 1)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_LE(checker.Cached(), 1u);
}

// A bcrypt stand-in that holds every run until released, and records how many ran at once and
// at which cost.
class HeldVerifier {
 public:
  web::BasicAuthChecker::Verifier Fn() {
    return [this](std::string_view password, std::string_view hash) {
      std::unique_lock lock(mu_);
      peak_ = std::max(peak_, ++running_);
      costs_.emplace_back(hash.substr(4, 2));
      released_.wait(lock, [this] { return open_; });
      --running_;
      return password == "right";
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    released_.notify_all();
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::vector<std::string> Costs() {
    std::lock_guard lock(mu_);
    return costs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = false;
  int running_ = 0;
  int peak_ = 0;
  std::vector<std::string> costs_;
};

TEST(BasicAuthChecker, DummyCostFollowsTheTable) {
  const std::string tail = std::string(kAlice).substr(7);
  auto hash = [&](const char* cost) { return std::string("$2y$") + cost + "$" + tail; };
  const struct {
    Users users;
    int want;
  } cases[] = {
      {{}, 10},
      {{{"a", hash("12")}}, 12},
      {{{"a", hash("05")}, {"b", hash("12")}, {"c", hash("05")}}, 5},  // the most common
      {{{"a", hash("12")}, {"b", hash("07")}}, 12},                    // a tie: the highest
      {{{"a", hash("12")}, {"b", "ab01FAX.bQRSU"}, {"c", "x"}}, 12},   // not bcrypt: not counted
      {{{"a", "ab01FAX.bQRSU"}}, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::DummyCost(c.users), c.want) << c.users.size();
  }
}

TEST(BasicAuthChecker, UnknownUserRunsAtTheGivenCost) {
  web::BcryptGate gate;
  HeldVerifier v;
  v.Release();
  web::BasicAuthChecker checker(10, gate, v.Fn());
  const Users users{{"alice", "$2y$12$" + std::string(kAlice).substr(7)}};
  EXPECT_EQ(checker.Verify(users, {"mallory", "x"}, 12), web::AuthResult::kDenied);
  EXPECT_EQ(checker.Verify(users, {"mallory", "x"}), web::AuthResult::kDenied);  // worked out
  EXPECT_EQ(checker.Verify(users, {"alice", "x"}, 12), web::AuthResult::kDenied);
  EXPECT_EQ(checker.Verify(users, {"mallory", "x"}, 31), web::AuthResult::kDenied);
  EXPECT_EQ(v.Costs(), (std::vector<std::string>{"12", "12", "12", "31"}));
}

// Many clients at once: one bcrypt run at a time, a bounded line behind it, a quick refusal
// beyond it.
TEST(BasicAuthChecker, OneBcryptRunAtATime) {
  constexpr std::size_t kLine = 3;
  constexpr int kClients = 12;
  web::BcryptGate gate(kLine);
  HeldVerifier v;
  web::BasicAuthChecker checker(10, gate, v.Fn());
  const Users users{{"alice", kAlice}};
  std::atomic<int> busy{0}, denied{0}, allowed{0};
  std::vector<std::thread> threads;
  auto client = [&](const char* user) {
    switch (checker.Verify(users, {user, "wrong"}, 4)) {
      case web::AuthResult::kBusy:
        ++busy;
        break;
      case web::AuthResult::kDenied:
        ++denied;
        break;
      case web::AuthResult::kAllowed:
        ++allowed;
        break;
    }
  };
  // One runs and kLine wait: every later client is refused without waiting.
  threads.emplace_back(client, "alice");
  ASSERT_TRUE(WaitUntil([&] { return v.Running() == 1; }, std::chrono::seconds(30)));
  for (std::size_t i = 0; i < kLine; ++i) threads.emplace_back(client, i % 2 ? "alice" : "eve");
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == kLine; }, std::chrono::seconds(30)));
  for (int i = 1 + kLine; i < kClients; ++i) client(i % 2 ? "alice" : "eve");
  EXPECT_EQ(busy.load(), kClients - 1 - static_cast<int>(kLine));
  EXPECT_EQ(gate.Refused(), static_cast<std::uint64_t>(busy.load()));
  EXPECT_EQ(denied.load(), 0);

  v.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(denied.load(), 1 + static_cast<int>(kLine));
  EXPECT_EQ(allowed.load(), 0);
  EXPECT_EQ(v.Peak(), 1);
  EXPECT_EQ(checker.BcryptRuns(), 1 + kLine);
}

TEST(BasicAuthChecker, CachedSuccessesPassAFullGate) {
  web::BcryptGate gate(0);
  HeldVerifier v;
  web::BasicAuthChecker checker(10, gate, v.Fn());
  const Users users{{"alice", kAlice}};
  // The first success is checked and cached.
  std::thread first([&] {
    EXPECT_EQ(checker.Verify(users, {"alice", "right"}), web::AuthResult::kAllowed);
  });
  ASSERT_TRUE(WaitUntil([&] { return v.Running() == 1; }, std::chrono::seconds(30)));
  v.Release();
  first.join();
  // The gate held by a guess that never ends: a new guess is refused, the cached success is not.
  HeldVerifier stuck;
  web::BasicAuthChecker guesser(10, gate, stuck.Fn());
  std::thread guess([&] { (void)guesser.Verify(users, {"alice", "wrong"}); });
  ASSERT_TRUE(WaitUntil([&] { return stuck.Running() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(guesser.Verify(users, {"eve", "x"}), web::AuthResult::kBusy);
  EXPECT_EQ(checker.Verify(users, {"alice", "right"}), web::AuthResult::kAllowed);
  EXPECT_EQ(checker.BcryptRuns(), 1u);
  stuck.Release();
  guess.join();
}

}  // namespace
