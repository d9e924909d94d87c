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

// An unknown user is checked against this hash (of a password nobody uses) with its cost digits
// set to the table's, so that asking for a user who does not exist costs what a wrong password
// costs.
constexpr std::string_view kDummyHash =
    "$2y$10$gjyoZid3C7Lw3h257YtiuOKvDYy/l3vEC5oy9YGvrehUlHZ/xDR6e";
constexpr int kDefaultDummyCost = 10;

std::string DummyHash(int cost) {
  if (cost < 4 || cost > 31) cost = kDefaultDummyCost;
  std::string hash(kDummyHash);
  hash[4] = static_cast<char>('0' + cost / 10);
  hash[5] = static_cast<char>('0' + cost % 10);
  return hash;
}

int CostOf(std::string_view bcrypt_hash) {
  return (bcrypt_hash[4] - '0') * 10 + (bcrypt_hash[5] - '0');
}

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

int DummyCost(const UserTable& users) {
  std::map<int, std::size_t> counts;
  for (const auto& [user, hash] : users) {
    if (IsBcryptHash(hash)) ++counts[CostOf(hash)];
  }
  int best = kDefaultDummyCost;
  std::size_t best_count = 0;
  // Ascending costs: a later one of equal count is the higher.
  for (const auto& [cost, n] : counts) {
    if (n >= best_count) best = cost, best_count = n;
  }
  return best;
}

struct BasicAuthChecker::Impl {
  Impl(std::size_t cap, BcryptGate& g, Verifier v) : capacity(cap), gate(g), verify(std::move(v)) {}

  const std::size_t capacity;
  BcryptGate& gate;
  const Verifier verify;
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
    : BasicAuthChecker(cache_size, BcryptGate::Shared(), BcryptMatches) {}

BasicAuthChecker::BasicAuthChecker(std::size_t cache_size, BcryptGate& gate, Verifier verify)
    : impl_(std::make_shared<Impl>(cache_size, gate, std::move(verify))) {}

AuthResult BasicAuthChecker::Verify(const UserTable& users, const Credentials& credentials,
                                    int dummy_cost) {
  const auto it = users.find(credentials.user);
  // A table not checked by the configuration reader may hold other crypt formats: never
  // verified against.
  const bool known = it != users.end() && IsBcryptHash(it->second);
  const std::string hash =
      known ? it->second : DummyHash(dummy_cost > 0 ? dummy_cost : DummyCost(users));
  const Key key = CacheKey(credentials.user, credentials.password, hash);
  if (known && impl_->Hit(key)) return AuthResult::kAllowed;
  // No lock of the cache is held here: bcrypt takes tens of milliseconds at usual costs.
  const std::optional<bool> match = impl_->gate.Run([&] {
    impl_->bcrypt_runs.fetch_add(1, std::memory_order_relaxed);
    return impl_->verify(credentials.password, hash);
  });
  if (!match) return AuthResult::kBusy;
  if (!known || !*match) return AuthResult::kDenied;
  impl_->Remember(key);
  return AuthResult::kAllowed;
}

std::uint64_t BasicAuthChecker::BcryptRuns() const {
  return impl_->bcrypt_runs.load(std::memory_order_relaxed);
}

std::size_t BasicAuthChecker::Cached() const {
  std::lock_guard lock(impl_->mu);
  return impl_->index.size();
}

}  // namespace marlquist::platform::web
