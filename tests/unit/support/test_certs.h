/*
 * Builds a small certificate chain in memory. A TestCa makes its own key and a self-signed CA
 * certificate, and Issue makes leaf keys and certificates signed by the CA key, returning both as
 * PEM strings. Make and Pem do the OpenSSL work. TestCa owns its key and certificate for its whole
 * lifetime, while each leaf's objects are freed as soon as they have been turned into PEM.
 */
#pragma once
// Test support: throwaway certificates made with OpenSSL, a CA and the leaves it signs, as PEM
// text. Keys are P-256 (fast to make) unless RSA is asked for.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace marlquist::testing_support {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // The CA certificate is self-signed, since Make gets no issuer.
  explicit TestCa(const std::string& name) : key_(EVP_EC_gen("P-256")) {
    cert_ = Make(key_, name, nullptr, nullptr,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string cert_pem() const { return Pem(cert_); }

  // A leaf for a server (`client` false) or a client, with SANs in OpenSSL's notation
  // ("DNS:localhost,IP:127.0.0.1"; empty: none).
  KeyPair Issue(const std::string& common_name, const std::string& sans, bool client,
                bool rsa = false) const {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    std::vector<std::pair<int, std::string>> exts = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_ext_key_usage, client ? "clientAuth" : "serverAuth"}};
    if (!sans.empty()) exts.emplace_back(NID_subject_alt_name, sans);
    // The CA's certificate supplies the issuer name, and the CA's key supplies the signature.
    X509* cert = Make(key, common_name, cert_, key_, exts);
    KeyPair out{Pem(cert), Pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static X509* Make(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                    const std::vector<std::pair<int, std::string>>& exts) {
    // One counter serves every TestCa and is atomic for tests on several threads, so no two
    // certificates share a serial.
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    // The value 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // The certificate is valid from one hour before now until one day after.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      // A bad extension string fails the test, but a certificate is still made without that
      // extension.
      EXPECT_NE(e, nullptr) << value;
      if (e != nullptr) X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    EXPECT_GT(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
    return x;
  }

  template <class T>
  static std::string Pem(T* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    if constexpr (std::is_same_v<T, X509>) {
      PEM_write_bio_X509(bio, object);
    } else {
      PEM_write_bio_PrivateKey(bio, object, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    // The length is taken from the BIO rather than from a terminator, and it bounds the copy.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  }

  EVP_PKEY* key_;
  X509* cert_ = nullptr;
};

}  // namespace marlquist::testing_support
