#pragma once
// HTTP basic authentication against bcrypt hashes, with a bounded cache of successful checks so a
// scrape does not pay a bcrypt run each time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marlquist::platform::web {

struct Credentials {
  std::string user;
  std::string password;
};

// Decodes an "Authorization: Basic <base64>" value. Nothing for another scheme, bad base64, no
// colon or an empty user. The scheme is compared case-blind and must be followed by one space;
// the base64 is the standard alphabet with its padding. User and password are kept as the bytes
// sent, UTF-8 or not (bcrypt compares bytes), except that a NUL byte gives nothing: bcrypt would
// stop reading the password there.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

// Whether `hash` is a bcrypt hash this checker can verify ($2a$, $2b$, $2y$).
bool IsBcryptHash(std::string_view hash);

// Checks credentials against a user table. Safe for concurrent use. An unknown user costs the
// same bcrypt run as a wrong password; comparisons are constant-time.
class BasicAuthChecker {
 public:
  explicit BasicAuthChecker(std::size_t cache_size = 100);
  // True when `users` holds the user and the password matches its hash.
  bool Check(const std::map<std::string, std::string, std::less<>>& users,
             const Credentials& credentials);

  // How many bcrypt runs Check has made, and how many successes the cache holds.
  std::uint64_t BcryptRuns() const;
  std::size_t Cached() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marlquist::platform::web
