/*
 * Translates configuration names into the forms the transport takes: TLS version names by direct
 * comparison, ciphers and curves by a linear search of two fixed tables. An unknown name gives
 * nullopt rather than an error, and the caller writes the message.
 */
#include "platform/web/tls_names.h"

#include <array>
#include <utility>

namespace marlquist::platform::web {

namespace {

// Go's crypto/tls CipherSuites(): the suites it does not mark insecure.
constexpr std::array<CipherName, 17> kCiphers{{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// Each Go curve name is paired with its OpenSSL group name; only X25519 is spelled the same on
// both sides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

}  // namespace

// Matching is exact and case-sensitive, so "tls12" or "TLS1.2" gives nullopt. The result keeps the
// name's digits, so callers compare versions as plain integers (12 < 13).
std::optional<int> TlsVersionFromName(std::string_view name) {
  if (name == "TLS10") return 10;
  if (name == "TLS11") return 11;
  if (name == "TLS12") return 12;
  if (name == "TLS13") return 13;
  return std::nullopt;
}

// Returns the whole pair, so a caller can tell a known TLS 1.3 suite (empty openssl) from an
// unknown name (nullopt).
std::optional<CipherName> CipherFromGoName(std::string_view name) {
  for (const CipherName& c : kCiphers) {
    if (c.go == name) return c;
  }
  return std::nullopt;
}

std::optional<std::string_view> CurveFromGoName(std::string_view name) {
  for (const auto& [go, openssl] : kCurves) {
    if (go == name) return openssl;
  }
  return std::nullopt;
}

}  // namespace marlquist::platform::web
