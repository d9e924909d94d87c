#pragma once
// The exporter-toolkit's names for TLS versions, cipher suites and curves (Go's crypto/tls
// names), translated to what the OpenSSL-based transport takes.

#include <optional>
#include <string>
#include <string_view>

namespace marlquist::platform::web {

// "TLS12" -> 12, "TLS13" -> 13; "TLS10" and "TLS11" -> 10 and 11 (known, but never served).
std::optional<int> TlsVersionFromName(std::string_view name);

// A cipher suite Go accepts in its secure list. `openssl` is empty for the TLS 1.3 suites, which
// Go (and so the toolkit) accepts in the list but never lets a configuration choose.
struct CipherName {
  std::string_view go;
  std::string_view openssl;
};
std::optional<CipherName> CipherFromGoName(std::string_view name);

// "CurveP256" -> "P-256", ..., "X25519" -> "X25519".
std::optional<std::string_view> CurveFromGoName(std::string_view name);

}  // namespace marlquist::platform::web
