/*
 * Validates the bcrypt hash format and verifies passwords with libcrypt's crypt_rn. IsBcryptHash
 * is checked before any verification, and BcryptMatches re-hashes the password using the stored
 * hash as the setting, then compares.
 */
#include "platform/web/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/base/decimal.h"
#include "platform/web/basic_auth.h"

namespace marlquist::platform::web {

bool IsBcryptHash(std::string_view hash) {
  // "$2b$" cost "$" then 22 characters of salt and 31 of digest: 60 in all.
  if (hash.size() != 60) return false;
  if (hash.substr(0, 3) != "$2a" && hash.substr(0, 3) != "$2b" && hash.substr(0, 3) != "$2y") {
    return false;
  }
  if (hash[3] != '$' || hash[6] != '$') return false;
  if (!base::IsAsciiDigit(hash[4]) || !base::IsAsciiDigit(hash[5])) return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // Costs outside 4 to 31 are refused, e.g. "$2b$03$" fails here.
  if (cost < 4 || cost > 31) return false;
  // From index 7 on, only salt and digest characters of bcrypt's alphabet are allowed.
  for (char c : hash.substr(7)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || base::IsAsciiDigit(c) ||
                    c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool BcryptMatches(std::string_view password, std::string_view hash) {
  // crypt_data is about 32 KiB: too large for a connection thread's stack.
  auto data = std::make_unique<crypt_data>();
  // The copies give crypt_rn NUL-terminated strings.
  const std::string pw(password);
  const std::string setting(hash);
  const char* out = ::crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (out == nullptr) return false;
  const std::size_t n = std::strlen(out);
  // The length is checked first, then the bytes are compared in constant time, so any output that
  // differs in length from the 60-byte hash fails.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

}  // namespace marlquist::platform::web
