#pragma once
// bcrypt verification through libxcrypt.

#include <string_view>

namespace marlquist::platform::web {

// Whether `password` hashes to `hash` (a bcrypt hash: check with IsBcryptHash first). Runs
// bcrypt once, whatever the outcome; the final comparison is constant-time.
bool BcryptMatches(std::string_view password, std::string_view hash);

}  // namespace marlquist::platform::web
