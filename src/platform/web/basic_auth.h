#pragma once
// HTTP basic authentication against bcrypt hashes, with a bounded cache of successful checks so a
// scrape does not pay a bcrypt run each time. bcrypt runs go through a BcryptGate: one at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/bcrypt_gate.h"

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

using UserTable = std::map<std::string, std::string, std::less<>>;

// The cost an unknown user's bcrypt run takes: the most common cost among the table's bcrypt
// hashes, the highest of equally common ones; 10 for a table without any.
int DummyCost(const UserTable& users);

enum class AuthResult {
  kAllowed,
  kDenied,
  kBusy,  // too many bcrypt runs were waiting: nothing was checked
};

// Checks credentials against a user table. Safe for concurrent use. An unknown user costs a
// bcrypt run at `dummy_cost` (0: DummyCost of the table, worked out when needed; callers that
// keep a table work it out once), so that it matches the known users' runs; comparisons are
// constant-time. Cache hits never wait for the gate.
class BasicAuthChecker {
 public:
  // Whether `password` hashes to the bcrypt `hash`.
  using Verifier = std::function<bool(std::string_view password, std::string_view hash)>;

  explicit BasicAuthChecker(std::size_t cache_size = 100);
  // `gate` must outlive the checker; `verify` stands in for bcrypt in tests.
  BasicAuthChecker(std::size_t cache_size, BcryptGate& gate, Verifier verify);

  AuthResult Verify(const UserTable& users, const Credentials& credentials, int dummy_cost = 0);
  // True when `users` holds the user and the password matches its hash.
  bool Check(const UserTable& users, const Credentials& credentials) {
    return Verify(users, credentials) == AuthResult::kAllowed;
  }

  // How many bcrypt runs Check has made, and how many successes the cache holds.
  std::uint64_t BcryptRuns() const;
  std::size_t Cached() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marlquist::platform::web
