/*
 * Decodes the web configuration YAML into a WebConfig in two stages. ParseWebConfig parses the
 * document, checks the top-level keys and hands each section to its decoder. Headers and users go
 * straight into the result, while tls_server_config is first collected into TlsFields. Only after
 * every section has decoded does BuildTls check the TLS fields against each other, stamp the files
 * they name and read their PEM text. Each error carries the YAML line and key path through At, and
 * decoding stops at the first one.
 */
#include "platform/web/web_config.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "platform/base/quote.h"
#include "platform/web/basic_auth.h"
#include "platform/web/read_web_file.h"
#include "platform/web/tls_names.h"
#include "platform/yaml/document.h"
#include "platform/yaml/scalar.h"

namespace marlquist::platform::web {

namespace {

using base::Error;
using base::Quote;
using yaml::Kind;
using yaml::Node;
using yaml::Resolved;

Error At(const Node& n, std::string_view where, std::string_view reason) {
  return Error(fmt::format("line {}: {}: {}", n.line, where, reason));
}

bool IsNull(const Node& n) {
  return yaml::Resolve(n) == Resolved::kNull;
}

// A mapping's entries by key, refusing non-text keys, unknown keys and keys given twice.
// `known` lists the keys the mapping may hold; empty accepts any key.
base::Status CheckKeys(const Node& map, std::string_view where,
                       std::initializer_list<std::string_view> known) {
  // The set holds views into the nodes' key strings, which outlive this call because the map node
  // does.
  std::set<std::string_view> seen;
  for (const auto& [k, v] : map.entries) {
    // A null key is accepted alongside scalar keys; mappings or sequences used as keys are
    // refused.
    if (k->kind != Kind::kScalar && k->kind != Kind::kNull) {
      return At(*k, where, "a key must be a text, got " + yaml::ShortTag(*k));
    }
    if (known.size() > 0) {
      bool found = false;
      // Checks run per entry in file order, so with known {a} and keys a, b, a the unknown b is
      // reported before the repeated a.
      for (std::string_view name : known) found = found || name == k->value;
      if (!found) return At(*k, where, "unknown key " + Quote(k->value));
    }
    if (!seen.insert(k->value).second) {
      return At(*k, where, "key " + Quote(k->value) + " given twice");
    }
  }
  return base::Ok();
}

// Scalars are taken as written (a number is a text too); null is the empty text.
base::Result<std::string> Text(const Node& n, std::string_view where) {
  if (IsNull(n)) return std::string();
  if (n.kind != Kind::kScalar) return At(n, where, "expected a text, got " + yaml::ShortTag(n));
  return n.value;
}

base::Result<bool> Boolean(const Node& n, std::string_view where) {
  // Null gives false, not the field's default: "http2:" with nothing after it turns http2 off, and
  // the same holds for prefer_server_cipher_suites.
  if (IsNull(n)) return false;
  if (yaml::Resolve(n) != Resolved::kBool) {
    return At(n, where, "expected true or false, got " + yaml::ShortTag(n));
  }
  // The value resolved as a boolean just above, so its parse is used without a further check.
  return *yaml::ParseBool(n.value);
}

// A list of texts; null is the empty list.
base::Result<std::vector<std::string>> TextList(const Node& n, std::string_view where) {
  std::vector<std::string> out;
  if (IsNull(n)) return out;
  if (n.kind != Kind::kSequence) {
    return At(n, where, "expected a list, got " + yaml::ShortTag(n));
  }
  for (const Node* item : n.items) {
    // Each item goes through Text, so a null item becomes an empty text and a nested list or
    // mapping is refused at the item's own line.
    auto t = Text(*item, where);
    if (!t) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

base::Status ExpectMapping(const Node& n, std::string_view where) {
  if (n.kind != Kind::kMapping) {
    return At(n, where, "expected a mapping, got " + yaml::ShortTag(n));
  }
  return base::Ok();
}

// Relative names are taken from the configuration's folder, as the toolkit does.
std::string JoinDir(std::string_view dir, const std::string& path) {
  // Example: dir "/etc/exp" and "certs/a.pem" give "/etc/exp/certs/a.pem"; "/abs/a.pem" and an
  // empty dir leave the name as it is.
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return (std::filesystem::path(dir) / path).string();
}

// The fields of tls_server_config as written, before the files are read.
struct TlsFields {
  // Non-null only once a non-empty tls_server_config has passed its key check; ParseWebConfig
  // builds TLS options only then.
  const Node* node = nullptr;
  std::string cert, key, client_ca;
  std::string cert_file, key_file, client_ca_file;
  std::string client_auth;
  // Used only for the line of an unknown client_auth_type; that error needs a non-empty value,
  // which can only come from the key, which sets this pointer.
  const Node* client_auth_node = nullptr;
  // Optional so that an absent or null key differs from a given list, since a given list demands
  // RequireAndVerifyClientCert.
  std::optional<std::vector<std::string>> allowed_sans;
  // Defaults when the keys are absent: TLS12 up to TLS13.
  int min_version = 12;
  int max_version = 13;
  std::vector<std::string> ciphers;
  std::vector<std::string> curves;
  bool prefer_server = true;
};

base::Result<int> Version(const Node& n, std::string_view where) {
  auto name = Text(n, where);
  if (!name) return name.error();
  const auto v = TlsVersionFromName(*name);
  if (!v) return At(n, where, "unknown TLS version " + Quote(*name));
  // TLS10 and TLS11 are known names, so they get this message instead of "unknown TLS version".
  if (*v < 12) return At(n, where, *name + " is not served: only TLS12 and TLS13 are");
  return *v;
}

base::Status DecodeTls(const Node& node, TlsFields& f) {
  constexpr std::string_view kWhere = "tls_server_config";
  if (auto st = ExpectMapping(node, kWhere); !st) return st;
  if (auto st =
          CheckKeys(node, kWhere,
                    {"cert_file", "key_file", "cert", "key", "client_auth_type", "client_ca_file",
                     "client_ca", "client_allowed_sans", "min_version", "max_version",
                     "cipher_suites", "curve_preferences", "prefer_server_cipher_suites"});
      !st) {
    return st;
  }
  // Set only after the keys pass, so a section refused here leaves BuildTls unrun.
  f.node = &node;
  for (const auto& [k, v] : node.entries) {
    const std::string& key = k->value;
    const std::string where = "tls_server_config." + key;
    // The seven text-valued keys share one branch; nullptr sends the remaining keys to the
    // branches below.
    std::string* text = key == "cert_file"          ? &f.cert_file
                        : key == "key_file"         ? &f.key_file
                        : key == "cert"             ? &f.cert
                        : key == "key"              ? &f.key
                        : key == "client_ca_file"   ? &f.client_ca_file
                        : key == "client_ca"        ? &f.client_ca
                        : key == "client_auth_type" ? &f.client_auth
                                                    : nullptr;
    if (text != nullptr) {
      auto t = Text(*v, where);
      if (!t) return t.error();
      *text = std::move(*t);
      if (key == "client_auth_type") f.client_auth_node = v;
    } else if (key == "client_allowed_sans") {
      auto l = TextList(*v, where);
      if (!l) return l.error();
      // A null value means no restriction, as if the key were absent, while an explicit [] is
      // refused because it would refuse every certificate.
      if (!IsNull(*v) && l->empty()) {
        return At(*v, where, "the list is empty, so no client certificate could match");
      }
      if (!IsNull(*v)) f.allowed_sans = std::move(*l);
    } else if (key == "min_version" || key == "max_version") {
      auto ver = Version(*v, where);
      if (!ver) return ver.error();
      (key == "min_version" ? f.min_version : f.max_version) = *ver;
    } else if (key == "cipher_suites") {
      auto l = TextList(*v, where);
      if (!l) return l.error();
      for (const std::string& name : *l) {
        const auto c = CipherFromGoName(name);
        if (!c) return At(*v, where, "unknown cipher " + Quote(name));
        // TLS 1.3 suites are accepted but dropped, so a list holding only them leaves f.ciphers
        // empty, the same as when the key is absent.
        if (!c->openssl.empty()) f.ciphers.emplace_back(c->openssl);
      }
    } else if (key == "curve_preferences") {
      auto l = TextList(*v, where);
      if (!l) return l.error();
      for (const std::string& name : *l) {
        const auto c = CurveFromGoName(name);
        if (!c) return At(*v, where, "unknown curve " + Quote(name));
        // Curves keep file order and any repeats.
        f.curves.emplace_back(*c);
      }
    } else if (key == "prefer_server_cipher_suites") {
      auto b = Boolean(*v, where);
      if (!b) return b.error();
      f.prefer_server = *b;
    }
  }
  return base::Ok();
}

base::Result<http::ClientAuth> ClientAuthFromName(const TlsFields& f) {
  const std::string& s = f.client_auth;
  // Empty covers an absent key as well as a null or empty value.
  if (s.empty() || s == "NoClientCert") return http::ClientAuth::kNoClientCert;
  if (s == "RequestClientCert") return http::ClientAuth::kRequestClientCert;
  // "RequireClientCert" is the toolkit's older name, still accepted there.
  if (s == "RequireAnyClientCert" || s == "RequireClientCert") {
    return http::ClientAuth::kRequireAnyClientCert;
  }
  if (s == "VerifyClientCertIfGiven") return http::ClientAuth::kVerifyClientCertIfGiven;
  if (s == "RequireAndVerifyClientCert") return http::ClientAuth::kRequireAndVerifyClientCert;
  // Reached only with a non-empty value, which only the key itself sets, so client_auth_node is
  // non-null here.
  return At(*f.client_auth_node, "tls_server_config.client_auth_type",
            "unknown value " + Quote(s) +
                " (expected NoClientCert, RequestClientCert, RequireAnyClientCert, "
                "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
}

// Either the inline text or the named file's content; both given is refused.
base::Status PemFrom(std::string_view dir, const std::string& inline_text, const std::string& file,
                     std::string_view inline_key, std::string_view file_key, std::string& out) {
  // Both empty passes with out empty; cert and key were already required by BuildTls, so only the
  // client CA can end up empty.
  if (!inline_text.empty() && !file.empty()) {
    return Error(fmt::format("tls_server_config: at most one of {} and {} must be configured",
                             inline_key, file_key));
  }
  if (file.empty()) {
    out = inline_text;
    return base::Ok();
  }
  // Read through ReadWebFile, so the same regular-file and 1 MiB rules apply as for the
  // configuration.
  const std::string path = JoinDir(dir, file);
  auto text = ReadWebFile(path);
  // Example: "tls_server_config.key_file: open /etc/exp/key.pem: <reason>".
  if (!text) return Error(fmt::format("tls_server_config.{}: {}", file_key, text.error()));
  out = std::move(*text);
  return base::Ok();
}

base::Result<http::TlsOptions> BuildTls(const TlsFields& f, std::string_view dir,
                                        std::vector<NamedFile>* named) {
  constexpr std::string_view kWhere = "tls_server_config: ";
  http::TlsOptions o;
  // These checks need no file, so a contradictory section is refused before anything is read from
  // disk.
  if (f.cert.empty() && f.cert_file.empty()) {
    return Error(fmt::format("{}missing one of cert or cert_file", kWhere));
  }
  if (f.key.empty() && f.key_file.empty()) {
    return Error(fmt::format("{}missing one of key or key_file", kWhere));
  }
  auto client_auth = ClientAuthFromName(f);
  if (!client_auth) return client_auth.error();
  o.client_auth = *client_auth;
  const bool has_ca = !f.client_ca.empty() || !f.client_ca_file.empty();
  // A CA given while client certificates are never asked for would go unused, so it is refused.
  if (has_ca && o.client_auth == http::ClientAuth::kNoClientCert) {
    return Error(
        fmt::format("{}client CA's have been configured without a Client Auth Policy", kWhere));
  }
  const bool verifies = o.client_auth == http::ClientAuth::kVerifyClientCertIfGiven ||
                        o.client_auth == http::ClientAuth::kRequireAndVerifyClientCert;
  // Example: client_auth_type VerifyClientCertIfGiven with neither client_ca nor client_ca_file is
  // refused here.
  if (verifies && !has_ca) {
    return Error(fmt::format("{}client_auth_type {} needs one of client_ca or client_ca_file",
                             kWhere, f.client_auth));
  }
  // The names of a certificate nobody verified prove nothing, so they are only checked on a
  // verified one.
  if (f.allowed_sans && o.client_auth != http::ClientAuth::kRequireAndVerifyClientCert) {
    return Error(fmt::format(
        "{}client_allowed_sans requires client_auth_type to be RequireAndVerifyClientCert",
        kWhere));
  }
  // Example: min_version TLS13 with max_version TLS12 gives "min_version TLS13 is above
  // max_version TLS12".
  if (f.min_version > f.max_version) {
    return Error(fmt::format("{}min_version TLS{} is above max_version TLS{}", kWhere,
                             f.min_version, f.max_version));
  }
  // All three names are stamped before any is read, so when reading one fails, every named file is
  // still in the list.
  if (named != nullptr) {
    for (const std::string* file : {&f.cert_file, &f.key_file, &f.client_ca_file}) {
      if (file->empty()) continue;
      std::string path = JoinDir(dir, *file);
      FileStamp stamp = StampOf(path);  // before PemFrom reads it
      named->push_back({std::move(path), stamp});
    }
  }
  // Read in the order cert, key, client CA; the first failure is returned and the later files are
  // not read.
  if (auto st = PemFrom(dir, f.cert, f.cert_file, "cert", "cert_file", o.cert_pem); !st) {
    return st.error();
  }
  if (auto st = PemFrom(dir, f.key, f.key_file, "key", "key_file", o.key_pem); !st) {
    return st.error();
  }
  if (auto st = PemFrom(dir, f.client_ca, f.client_ca_file, "client_ca", "client_ca_file",
                        o.client_ca_pem);
      !st) {
    return st.error();
  }
  // Left at its default when the key was absent or null; the watcher reads a non-empty list as a
  // SAN requirement.
  if (f.allowed_sans) o.allowed_sans = *f.allowed_sans;
  o.min_version = f.min_version;
  o.max_version = f.max_version;
  o.cipher_suites = f.ciphers;
  o.curves = f.curves;
  o.prefer_server_cipher_suites = f.prefer_server;
  return o;
}

// A field value may hold visible characters, spaces and tabs, and bytes from 0x80 up.
bool IsFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    // CR and LF fall below 0x20, so a value can never end its header line early; 0x80 and above
    // pass for UTF-8 text.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct AllowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;  // empty: any value
};

// Only headers that harden the answer may be set, and two of them only to their safe values,
// as the toolkit keeps it across the Prometheus ecosystem.
const std::vector<AllowedHeader>& AllowedHeaders() {
  // Built once on first use; C++ makes that initialization thread-safe.
  static const std::vector<AllowedHeader> kAllowed{
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  };
  return kAllowed;
}

base::Status DecodeHeaders(const Node& node, WebConfig& out) {
  constexpr std::string_view kWhere = "http_server_config.headers";
  if (IsNull(node)) return base::Ok();
  if (auto st = ExpectMapping(node, kWhere); !st) return st;
  // An empty known list only refuses non-text and repeated names; the allow-list below does the
  // rest.
  if (auto st = CheckKeys(node, kWhere, {}); !st) return st;
  for (const auto& [k, v] : node.entries) {
    const std::string& name = k->value;
    const AllowedHeader* allowed = nullptr;
    // Names match exactly and case-sensitively: "x-frame-options" is refused.
    for (const AllowedHeader& a : AllowedHeaders()) {
      if (a.name == name) allowed = &a;
    }
    if (allowed == nullptr) {
      return At(*k, kWhere, fmt::format("HTTP header {} can not be configured", Quote(name)));
    }
    auto value = Text(*v, kWhere);
    if (!value) return value.error();
    // Values also match case-sensitively, so X-Frame-Options "DENY" is refused while "deny"
    // passes.
    if (!allowed->values.empty()) {
      bool ok = false;
      std::string expected;
      for (std::string_view a : allowed->values) {
        ok = ok || a == *value;
        // Builds the choices, quoted and joined by spaces, for the error message.
        expected += (expected.empty() ? "" : " ") + Quote(a);
      }
      if (!ok) {
        return At(*v, kWhere,
                  fmt::format("invalid value for {}. Expected one of: [{}], but got: {}", name,
                              expected, Quote(*value)));
      }
    }
    // Checked for every header, also those with free values such as Content-Security-Policy.
    if (!IsFieldValue(*value)) {
      return At(*v, kWhere,
                fmt::format("invalid value for {}: control characters are not allowed", name));
    }
    // Kept in file order; CheckKeys has already refused a repeated name.
    out.headers.emplace_back(name, std::move(*value));
  }
  return base::Ok();
}

base::Status DecodeHttp(const Node& node, WebConfig& out) {
  constexpr std::string_view kWhere = "http_server_config";
  // A null section keeps the defaults: no headers, http2 true.
  if (IsNull(node)) return base::Ok();
  if (auto st = ExpectMapping(node, kWhere); !st) return st;
  if (auto st = CheckKeys(node, kWhere, {"headers", "http2"}); !st) return st;
  for (const auto& [k, v] : node.entries) {
    if (k->value == "headers") {
      if (auto st = DecodeHeaders(*v, out); !st) return st;
    } else {
      auto b = Boolean(*v, "http_server_config.http2");
      if (!b) return b.error();
      out.http2 = *b;
    }
  }
  return base::Ok();
}

base::Status DecodeUsers(const Node& node, WebConfig& out) {
  constexpr std::string_view kWhere = "basic_auth_users";
  if (IsNull(node)) return base::Ok();
  if (auto st = ExpectMapping(node, kWhere); !st) return st;
  // A user given twice is refused here, so the emplace below never silently drops one.
  if (auto st = CheckKeys(node, kWhere, {}); !st) return st;
  for (const auto& [k, v] : node.entries) {
    const std::string& user = k->value;
    // Such a user could never be named by an Authorization header.
    if (user.empty()) return At(*k, kWhere, "a user name cannot be empty");
    // Basic credentials split at the first colon, so a colon in the name would move part of it
    // into the password.
    if (user.find(':') != std::string::npos) {
      return At(*k, kWhere,
                fmt::format("user {} cannot log in: a user name cannot hold a colon", Quote(user)));
    }
    auto hash = Text(*v, kWhere);
    if (!hash) return hash.error();
    // The error points at the user's line and names only the user, never the value given.
    if (!IsBcryptHash(*hash)) {
      return At(*k, kWhere,
                fmt::format("the password of user {} is not a bcrypt hash ($2a$, $2b$ or $2y$)",
                            Quote(user)));
    }
    // The hash text is stored as written and checked against only when a request names this user.
    out.users.emplace(user, std::move(*hash));
  }
  return base::Ok();
}

}  // namespace

base::Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view dir,
                                       std::vector<NamedFile>* named_files) {
  // A YAML syntax error is returned as it stands, without the "web configuration" prefix.
  auto doc = yaml::Document::Parse(text);
  if (!doc) return doc.error();
  WebConfig out;
  const Node* root = doc->root();
  // No document at all, as in an empty or comment-only file, is marked blank; the watcher treats
  // that as dropping all protection.
  if (root == nullptr) {
    out.blank = true;
    return out;
  }
  // An explicit null document gives the same defaults but is not blank.
  if (IsNull(*root)) return out;
  if (root->kind != Kind::kMapping) {
    return At(*root, "web configuration",
              "expected a mapping at the top, got " + yaml::ShortTag(*root));
  }
  if (auto st = CheckKeys(*root, "web configuration",
                          {"tls_server_config", "http_server_config", "basic_auth_users"});
      !st) {
    return st.error();
  }
  // TLS fields are only collected in this loop; files are read after every section has decoded, so
  // an error in the users or headers comes first.
  TlsFields tls;
  for (const auto& [k, v] : root->entries) {
    base::Status st;
    if (k->value == "tls_server_config") {
      // Null or an empty mapping is no TLS, as in the toolkit; any key asks for TLS, and then
      // a certificate and a key are required.
      if (!IsNull(*v) && !(v->kind == Kind::kMapping && v->entries.empty())) {
        st = DecodeTls(*v, tls);
      }
    } else if (k->value == "http_server_config") {
      st = DecodeHttp(*v, out);
    } else {
      st = DecodeUsers(*v, out);
    }
    // The first failing section, in file order, ends the decoding.
    if (!st) return st.error();
  }
  // A null or empty tls_server_config never set tls.node, so the result stays plain HTTP.
  if (tls.node != nullptr) {
    auto options = BuildTls(tls, dir, named_files);
    if (!options) return options.error();
    out.tls = std::move(*options);
  }
  // Computed once the whole users map is known.
  out.dummy_cost = DummyCost(out.users);
  return out;
}

base::Result<WebConfig> LoadWebConfig(const std::string& path,
                                      std::vector<NamedFile>* named_files) {
  auto text = ReadWebFile(path);
  if (!text) return text.error();
  // For a bare "web.yml" the parent path is empty, so names inside resolve against the working
  // folder, as JoinDir does for an empty dir.
  std::string dir = std::filesystem::path(path).parent_path().string();
  return ParseWebConfig(*text, dir, named_files);
}

}  // namespace marlquist::platform::web
