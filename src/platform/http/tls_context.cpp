// Building the server context with OpenSSL: the certificate chain and key from PEM text, the
// versions, suites and groups, and how client certificates are asked for and checked.

#include "platform/http/tls_context.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

namespace marlquist::platform::http {
namespace {

using base::Error;

// TLS 1.2 suites when none are given: forward-secret key exchange and AEAD ciphers only.
constexpr const char* kDefaultSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kDefaultGroups = "X25519:P-256:P-384:P-521";
// Enough for any real chain or CA bundle; keeps a hostile text from looping for long.
constexpr int kMaxCertificates = 1000;
// The server-side session cache holds at most this many sessions, as set in MakeTlsContext.
constexpr long kSessionCacheSize = 1024;

// Deleters for the unique_ptr aliases below, so every early return in this file frees the OpenSSL
// objects it has made.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The reason of the earliest error OpenSSL queued on this thread; the queue is emptied so that
// it does not leak into a later call.
std::string SslReason() {
  // ERR_peek_error reads the oldest entry without removing it and gives 0 on an empty queue, which
  // then yields "unknown error".
  unsigned long e = ERR_peek_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// Builds "what: reason", for example "cannot use the private key: " followed by OpenSSL's reason
// text.
Error SslError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, SslReason()));
}

// Never asks for a pass phrase: an encrypted key is refused instead of prompting on a terminal.
int NoPassword(char*, int, int, void*) {
  // A password callback that returns -1 makes the PEM read fail, so ReadKey reports an encrypted
  // key as unparsable.
  return -1;
}

// BIO_new_mem_buf makes a read-only BIO over text's own bytes, so text must outlive the BIO; each
// caller keeps both in one scope.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Counts only certificate blocks, capped at kMaxCertificates. Two "CERTIFICATE" blocks and one
// "PRIVATE KEY" block give 2, because other markers are passed over.
int CountCertificateBlocks(std::string_view text) {
  int n = 0;
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos && n < kMaxCertificates;
       at = text.find("-----BEGIN ", at + 1)) {
    // 11 is the length of "-----BEGIN ", so rest starts at the block's label. The next search
    // starts at at + 1, so the loop always moves forward.
    std::string_view rest = text.substr(at + 11);
    if (rest.starts_with("CERTIFICATE-----") || rest.starts_with("TRUSTED CERTIFICATE-----")) ++n;
  }
  return n;
}

// Every certificate of a PEM text, in order; `what` names the text in errors.
base::Result<std::vector<X509Ptr>> ReadCertificates(const std::string& text,
                                                    std::string_view what) {
  // The count fixes how many reads follow, so the loop never depends on a failed read to find the
  // end of the text.
  const int blocks = CountCertificateBlocks(text);
  // The error names the input, for example "no certificate found in client CA".
  if (blocks == 0) return Error(fmt::format("no certificate found in {}", what));
  BioPtr bio = MemoryBio(text);
  if (!bio) return SslError("cannot read the certificates");
  std::vector<X509Ptr> certs;
  for (int i = 0; i < blocks; ++i) {
    // Only the first block goes through the _AUX reader, which also takes trust-annotated blocks;
    // later blocks use the plain reader.
    X509Ptr cert(i == 0 ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassword, nullptr)
                        : PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    // Blocks are numbered from 1, for example "cannot parse certificate 2 in cert: ...".
    if (!cert) return SslError(fmt::format("cannot parse certificate {} in {}", i + 1, what));
    certs.push_back(std::move(cert));
  }
  // Clears whatever the reads queued, so a later SslReason reports only its own failure.
  ERR_clear_error();
  return certs;
}

base::Result<KeyPtr> ReadKey(const std::string& text) {
  // A cheap text check that matches every "... PRIVATE KEY-----" marker. An encrypted key passes
  // this check and then fails at parsing through NoPassword.
  if (text.find("PRIVATE KEY-----") == std::string::npos) {
    return Error("no private key found in key");
  }
  BioPtr bio = MemoryBio(text);
  // A null BIO gives a null key, so both failures come out through the one SslError.
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!key) return SslError("cannot parse the private key");
  return key;
}

// Checks that the key matches the leaf before anything goes into ctx. The first certificate
// becomes the leaf and the rest become the chain, in the order given. SSL_CTX_check_private_key
// then checks the pair the context actually holds.
base::Status UseChainAndKey(SSL_CTX* ctx, const TlsOptions& o) {
  auto certs = ReadCertificates(o.cert_pem, "cert");
  if (!certs) return certs.error();
  auto key = ReadKey(o.key_pem);
  if (!key) return key.error();
  // front() always has a value, because ReadCertificates fails on zero blocks and on any block
  // that does not parse.
  X509* leaf = certs->front().get();
  if (X509_check_private_key(leaf, key->get()) != 1) {
    // The mismatch leaves errors on the queue; they are cleared because the message here is fixed.
    ERR_clear_error();
    return Error("private key does not match the certificate");
  }
  if (SSL_CTX_use_certificate(ctx, leaf) != 1) return SslError("cannot use the certificate");
  for (size_t i = 1; i < certs->size(); ++i) {
    // add1 takes its own reference, so the vector frees its copies on return while the context
    // keeps the chain.
    if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1) {
      return SslError("cannot use the certificate chain");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return SslError("cannot use the private key");
  }
  return base::Ok();
}

// Only 12 and 13 map to OpenSSL versions. 11 gives "unsupported TLS version 1.1: ...", and 3 gives
// "unsupported TLS version 3".
base::Result<int> ProtocolVersion(int v) {
  if (v == 12) return TLS1_2_VERSION;
  if (v == 13) return TLS1_3_VERSION;
  const std::string name = v >= 10 && v <= 19 ? fmt::format("1.{}", v - 10) : std::to_string(v);
  return Error(fmt::format("unsupported TLS version {}: only TLS 1.2 and 1.3 are served", name));
}

base::Status SetVersions(SSL_CTX* ctx, const TlsOptions& o) {
  auto min = ProtocolVersion(o.min_version);
  if (!min) return min.error();
  auto max = ProtocolVersion(o.max_version);
  if (!max) return max.error();
  // TLS1_2_VERSION is numerically below TLS1_3_VERSION, so min 13 with max 12 is refused here.
  if (*min > *max) return Error("the minimum TLS version is above the maximum");
  if (SSL_CTX_set_min_proto_version(ctx, *min) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, *max) != 1) {
    return SslError("cannot set the TLS versions");
  }
  return base::Ok();
}

// The names of every TLS 1.2 suite this OpenSSL knows, whether or not it is enabled.
std::set<std::string, std::less<>> KnownSuites() {
  std::set<std::string, std::less<>> names;
  // A throwaway context with every suite at security level 0, so even disabled suites are listed.
  // If it cannot be made, the result is empty and SetSuites then refuses every given name.
  CtxPtr probe(SSL_CTX_new(TLS_server_method()));
  if (!probe || SSL_CTX_set_cipher_list(probe.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0") != 1) {
    ERR_clear_error();
    return names;
  }
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(probe.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    // TLS 1.3 suites do not belong in a cipher-list string, so only the names that
    // SSL_CTX_set_cipher_list accepts are kept.
    if (std::string_view(SSL_CIPHER_get_version(c)) != "TLSv1.3") {
      names.emplace(SSL_CIPHER_get_name(c));
    }
  }
  return names;
}

// Colon-joins strings: {"A", "B"} becomes "A:B", and an empty input becomes "".
template <class Strings>
std::string Join(const Strings& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

// Each name is checked first because the cipher-list call skips unknown names and fails only when
// none is left. This limits only TLS 1.2 suites; TLS 1.3 keeps OpenSSL's own set.
base::Status SetSuites(SSL_CTX* ctx, const TlsOptions& o) {
  std::string list = kDefaultSuites;
  if (!o.cipher_suites.empty()) {
    const auto known = KnownSuites();
    for (const auto& name : o.cipher_suites) {
      if (!known.contains(name)) return Error(fmt::format("unknown cipher suite \"{}\"", name));
    }
    list = Join(o.cipher_suites);
  }
  // Known names can still leave nothing enabled, and then the context is refused.
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    return SslError("none of the cipher suites can be used");
  }
  return base::Ok();
}

base::Status SetGroups(SSL_CTX* ctx, const TlsOptions& o) {
  // Each curve is tried alone so the error names the bad entry. A ':' would split one entry into
  // several. Each call replaces the list, and the call below sets the final one.
  for (const auto& name : o.curves) {
    if (name.empty() || name.find(':') != std::string::npos ||
        SSL_CTX_set1_groups_list(ctx, name.c_str()) != 1) {
      ERR_clear_error();
      return Error(fmt::format("unknown curve \"{}\"", name));
    }
  }
  // {"P-256", "X25519"} becomes "P-256:X25519", kept in that order of preference. An empty list
  // uses kDefaultGroups.
  const std::string list = o.curves.empty() ? kDefaultGroups : Join(o.curves);
  if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) return SslError("cannot set the curves");
  return base::Ok();
}

// The two modes that check the chain against the client CAs. The other modes check only the SANs.
bool VerifiesChain(ClientAuth a) {
  return a == ClientAuth::kVerifyClientCertIfGiven || a == ClientAuth::kRequireAndVerifyClientCert;
}

// A verifying mode with no CA is refused. Otherwise each CA goes both into the trust store and
// into the list of acceptable issuers.
base::Status SetClientCa(SSL_CTX* ctx, const TlsOptions& o) {
  if (o.client_ca_pem.empty()) {
    if (VerifiesChain(o.client_auth)) {
      return Error("client certificates are to be verified but no client CA is given");
    }
    return base::Ok();
  }
  auto cas = ReadCertificates(o.client_ca_pem, "client CA");
  if (!cas) return cas.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& ca : *cas) {
    // The names go into the certificate request, so clients pick a matching certificate.
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      return SslError("cannot use the client CA");
    }
  }
  return base::Ok();
}

// SSL_VERIFY_PEER alone asks for a certificate but lets the handshake go on without one. Adding
// FAIL_IF_NO_PEER_CERT ends the handshake when none is sent. The trailing return gives values
// outside the enum the strictest mode.
int VerifyMode(ClientAuth a) {
  switch (a) {
    case ClientAuth::kNoClientCert:
      return SSL_VERIFY_NONE;
    case ClientAuth::kRequestClientCert:
    case ClientAuth::kVerifyClientCertIfGiven:
      return SSL_VERIFY_PEER;
    case ClientAuth::kRequireAnyClientCert:
    case ClientAuth::kRequireAndVerifyClientCert:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
}

// OpenSSL calls this in place of its own chain check. arg is the TlsContext registered in
// MakeTlsContext, and a nonzero result accepts the certificate.
int CheckClientCertificate(X509_STORE_CTX* store, void* arg) {
  return static_cast<const TlsContext*>(arg)->CheckClient(store) ? 1 : 0;
}

// A SAN as text, in the forms the exporter-toolkit compares: names, addresses and URIs as
// written, IP addresses in their usual notation (an IPv4-mapped IPv6 address as IPv4).
std::string SanText(const GENERAL_NAME* name) {
  int type = 0;
  const void* value = GENERAL_NAME_get0_value(name, &type);
  const auto* s = static_cast<const ASN1_STRING*>(value);
  if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
  }
  // Other kinds, such as directory names, give "", which AllowsPeer never matches.
  if (type != GEN_IPADD) return {};
  const unsigned char* bytes = ASN1_STRING_get0_data(s);
  const int len = ASN1_STRING_length(s);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (len == 4 || (len == 16 && std::equal(kMapped, kMapped + 12, bytes))) {
    // len - 4 is offset 0 for a four-byte address and 12 for a mapped one. Other lengths fall
    // through to "".
    return inet_ntop(AF_INET, bytes + (len - 4), text, sizeof text) ? text : "";
  }
  if (len == 16) return inet_ntop(AF_INET6, bytes, text, sizeof text) ? text : "";
  return {};
}

// Where a server context keeps its TlsContext, for the ticket callback.
int ContextIndex() {
  // The static is initialised once and in a thread-safe way, so every context shares one index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int SetTicketHmac(EVP_MAC_CTX* hctx, TicketKeys::Key& key) {
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char*.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(hctx, params);
}

// Seals and opens session tickets with the context's rotating keys.
int TicketKeyCallback(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                      EVP_MAC_CTX* hctx, int enc) {
  // Returns follow OpenSSL's ticket callback rules. When sealing: 1 means sealed, 0 means no
  // ticket, -1 means error. When opening: 0 means unknown and a full handshake, 1 means accept, 2
  // means accept and issue a new ticket, -1 means error.
  const auto* context =
      static_cast<const TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  if (context == nullptr) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (enc == 1) {
    std::optional<TicketKeys::Key> key = context->Tickets().ForNewTicket(now);
    // No key: no ticket, the session is not resumable.
    if (!key) return 0;
    // A fresh random IV of the AES-CBC length, written where OpenSSL stores it in the ticket. The
    // key name is copied out only when all three steps succeed.
    int ok = RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) == 1 &&
             EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) == 1 &&
             SetTicketHmac(hctx, *key) == 1;
    if (ok) std::memcpy(key_name, key->name.data(), key->name.size());
    // Wipes the optional's copy of the key material whatever the outcome.
    OPENSSL_cleanse(&*key, sizeof *key);
    return ok ? 1 : -1;
  }
  // Zeroed, so the wipe below runs over defined bytes even when no key is found.
  TicketKeys::Key key{};
  const TicketKeys::Use use = context->Tickets().ForTicket(key_name, now, key);
  int result = 0;
  if (use != TicketKeys::Use::kUnknown) {
    const bool ok = EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) == 1 &&
                    SetTicketHmac(hctx, key) == 1;
    // kPrevious returns 2, which makes OpenSSL accept the ticket and reseal the session under the
    // current key.
    result = !ok ? -1 : use == TicketKeys::Use::kPrevious ? 2 : 1;
  }
  OPENSSL_cleanse(&key, sizeof key);
  return result;
}

}  // namespace

// No key exists at first; the first RotateIfDue call makes one.
TicketKeys::TicketKeys(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

TicketKeys::~TicketKeys() {
  if (current_) OPENSSL_cleanse(&*current_, sizeof *current_);
  if (previous_) OPENSSL_cleanse(&*previous_, sizeof *previous_);
}

// With a 24h lifetime and a key made at t0: a call at t0+30h moves the old key to previous_ and
// makes a new current key. If nothing ran until t0+50h, the old key is at least 48h old and is
// dropped, and previous_ becomes empty.
void TicketKeys::RotateIfDue(std::chrono::steady_clock::time_point now) {
  if (current_ && now - made_ < lifetime_) return;
  Key fresh;
  if (RAND_bytes(fresh.name.data(), fresh.name.size()) != 1 ||
      RAND_bytes(fresh.aes.data(), fresh.aes.size()) != 1 ||
      RAND_bytes(fresh.hmac.data(), fresh.hmac.size()) != 1) {
    OPENSSL_cleanse(&fresh, sizeof fresh);
    ERR_clear_error();
    return;  // the current key, if any, serves until random bytes can be had
  }
  // The outgoing previous key is wiped before it is overwritten or reset.
  if (previous_) OPENSSL_cleanse(&*previous_, sizeof *previous_);
  // A key older than two lifetimes opens nothing any more.
  if (current_ && now - made_ < 2 * lifetime_) {
    previous_ = current_;
  } else {
    previous_.reset();
  }
  if (current_) OPENSSL_cleanse(&*current_, sizeof *current_);
  current_ = fresh;
  OPENSSL_cleanse(&fresh, sizeof fresh);
  made_ = now;
}

// Gives nothing when no key was ever made, or when a failed rotation leaves the current key
// overdue. For example, if random bytes fail at t0+25h, no ticket is issued rather than the old
// key being stretched.
std::optional<TicketKeys::Key> TicketKeys::ForNewTicket(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  RotateIfDue(now);
  if (current_ && now - made_ >= lifetime_) return std::nullopt;  // overdue and not renewed
  return current_;
}

// name must point at 16 bytes, and CRYPTO_memcmp compares them in constant time. An overdue
// current key left by a failed rotation no longer matches as current.
TicketKeys::Use TicketKeys::ForTicket(const unsigned char* name,
                                      std::chrono::steady_clock::time_point now, Key& key) {
  std::lock_guard lock(mu_);
  RotateIfDue(now);
  auto named = [&](const std::optional<Key>& k) {
    return k && CRYPTO_memcmp(k->name.data(), name, k->name.size()) == 0;
  };
  if (named(current_) && now - made_ < lifetime_) {
    key = *current_;
    return Use::kCurrent;
  }
  if (named(previous_)) {
    key = *previous_;
    return Use::kPrevious;
  }
  return Use::kUnknown;
}

// Takes ownership of ctx; the destructor frees it.
TlsContext::TlsContext(SSL_CTX* ctx, std::vector<std::string> allowed_sans, bool verify_chain)
    : ctx_(ctx), allowed_sans_(std::move(allowed_sans)), verify_chain_(verify_chain) {}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

SSL* TlsContext::NewConnection() const {
  return SSL_new(ctx_);
}

// X509_verify_cert records its own error in the store. A SAN refusal records
// X509_V_ERR_APPLICATION_VERIFICATION, so the failed handshake still carries a reason.
bool TlsContext::CheckClient(X509_STORE_CTX* store) const {
  if (verify_chain_ && X509_verify_cert(store) <= 0) return false;
  if (!AllowsPeer(X509_STORE_CTX_get0_cert(store))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return false;
  }
  return true;
}

bool TlsContext::AllowsPeer(X509* cert) const {
  if (allowed_sans_.empty()) return true;
  if (cert == nullptr) return false;
  // The result is null when the certificate has no SAN extension. sk_GENERAL_NAME_num(nullptr) is
  // -1, so the loop is skipped and the peer is refused.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; !found && i < sk_GENERAL_NAME_num(names); ++i) {
    const std::string text = SanText(sk_GENERAL_NAME_value(names, i));
    // The comparison is exact and case-sensitive, and an empty SAN text never matches, not even an
    // empty allowed entry.
    for (const auto& allowed : allowed_sans_) found = found || (!text.empty() && text == allowed);
  }
  GENERAL_NAMES_free(names);
  return found;
}

base::Result<std::shared_ptr<const TlsContext>> MakeTlsContext(const TlsOptions& options) {
  // Empties the queue so that SslError reports only failures from this build.
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SslError("cannot make a TLS context");
  // The steps run in this order, and the first failure returns at once; CtxPtr then frees the
  // context.
  for (auto step : {UseChainAndKey, SetVersions, SetSuites, SetGroups, SetClientCa}) {
    if (auto st = step(ctx.get(), options); !st) return st.error();
  }
  // IGNORE_UNEXPECTED_EOF turns a peer's bare close into SSL_ERROR_ZERO_RETURN, which
  // TlsTransport::Read treats as a normal end.
  uint64_t ops = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF;
  if (options.prefer_server_cipher_suites) ops |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(ctx.get(), ops);
  // Idle keep-alive connections give their record buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_sess_set_cache_size(ctx.get(), kSessionCacheSize);
  static constexpr unsigned char kSessionContext[] = "marlquist";
  // A session-id context lets sessions resume when client certificates are verified. The length
  // leaves out the trailing NUL.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);

  // raw stays usable after ownership moves to TlsContext. If a later step fails, dropping the
  // shared_ptr frees the SSL_CTX through ~TlsContext.
  SSL_CTX* raw = ctx.get();
  auto context = std::make_shared<const TlsContext>(ctx.release(), options.allowed_sans,
                                                    VerifiesChain(options.client_auth));
  // Tickets are sealed with keys that rotate daily, not with one key for the context's life.
  if (SSL_CTX_set_ex_data(raw, ContextIndex(), const_cast<TlsContext*>(context.get())) != 1 ||
      SSL_CTX_set_tlsext_ticket_key_evp_cb(raw, TicketKeyCallback) != 1) {
    return SslError("cannot set the session ticket keys");
  }
  // With kNoClientCert no callback is set and OpenSSL's default verify mode, none, stays.
  if (options.client_auth != ClientAuth::kNoClientCert) {
    // Runs only when a client sends a certificate; the context outlives every connection.
    SSL_CTX_set_cert_verify_callback(raw, CheckClientCertificate,
                                     const_cast<TlsContext*>(context.get()));
    SSL_CTX_set_verify(raw, VerifyMode(options.client_auth), nullptr);
  }
  return context;
}

}  // namespace marlquist::platform::http
