#include "platform/web/basic_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/web/bcrypt.h"

namespace marlquist::platform::web {

namespace {

// An unknown user is checked against this hash (cost 10, of a password nobody uses), so that
// asking for a user who does not exist costs what a wrong password costs.
constexpr std::string_view kDummyHash =
    "$2y$10$gjyoZid3C7Lw3h257YtiuOKvDYy/l3vEC5oy9YGvrehUlHZ/xDR6e";

using Key = std::array<unsigned char, 32>;

// SHA-256 of user, password and stored hash, each with its length in front so that no two
// triples run together into the same bytes. A new password or a new hash gives a new key.
Key CacheKey(std::string_view user, std::string_view password, std::string_view hash) {
  Key key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (std::string_view part : {user, password, hash}) {
    const std::uint64_t n = part.size();
    ok = ok && EVP_DigestUpdate(ctx, &n, sizeof n) == 1 &&
         EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, key.data(), &len) == 1 && len == key.size();
  EVP_MD_CTX_free(ctx);
  // A failed digest leaves a key of zeros, which is never stored.
  if (!ok) key.fill(0);
  return key;
}

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct KeyEqual {
  bool operator()(const Key& a, const Key& b) const {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  }
};

}  // namespace

struct BasicAuthChecker::Impl {
  explicit Impl(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::atomic<std::uint64_t> bcrypt_runs{0};
  mutable std::mutex mu;
  // Most recently used first; when full, the least recently used success goes.
  std::list<Key> order;                                                        // guarded by mu
  std::unordered_map<Key, std::list<Key>::iterator, KeyHash, KeyEqual> index;  // guarded by mu

  bool Hit(const Key& key) {
    std::lock_guard lock(mu);
    auto it = index.find(key);
    if (it == index.end()) return false;
    order.splice(order.begin(), order, it->second);
    return true;
  }

  void Remember(const Key& key) {
    if (capacity == 0 || key == Key{}) return;
    std::lock_guard lock(mu);
    if (index.contains(key)) return;
    if (index.size() >= capacity) {
      index.erase(order.back());
      order.pop_back();
    }
    order.push_front(key);
    index.emplace(key, order.begin());
  }
};

BasicAuthChecker::BasicAuthChecker(std::size_t cache_size)
    : impl_(std::make_shared<Impl>(cache_size)) {}

bool BasicAuthChecker::Check(const std::map<std::string, std::string, std::less<>>& users,
                             const Credentials& credentials) {
  const auto it = users.find(credentials.user);
  // A table not checked by the configuration reader may hold other crypt formats: never
  // verified against.
  const bool known = it != users.end() && IsBcryptHash(it->second);
  const std::string_view hash = known ? std::string_view(it->second) : kDummyHash;
  const Key key = CacheKey(credentials.user, credentials.password, hash);
  if (known && impl_->Hit(key)) return true;
  // No lock is held here: bcrypt takes tens of milliseconds at usual costs.
  impl_->bcrypt_runs.fetch_add(1, std::memory_order_relaxed);
  const bool match = BcryptMatches(credentials.password, hash);
  if (!known || !match) return false;
  impl_->Remember(key);
  return true;
}

std::uint64_t BasicAuthChecker::BcryptRuns() const {
  return impl_->bcrypt_runs.load(std::memory_order_relaxed);
}

std::size_t BasicAuthChecker::Cached() const {
  std::lock_guard lock(impl_->mu);
  return impl_->index.size();
}

}  // namespace marlquist::platform::web
