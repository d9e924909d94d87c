#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/basic_auth.h"

namespace web = marlquist::platform::web;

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

}  // namespace
