#pragma once
// The Prometheus exporter-toolkit web configuration file: TLS, extra response headers and basic
// auth users. Decoding is strict: an unknown key, a wrong type or a bad value is an error that
// names the key, never something quietly ignored.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/tls.h"
#include "platform/web/file_stamp.h"

namespace marlquist::platform::web {

// The largest configuration file, and the largest file it may name, that is read.
inline constexpr std::size_t kMaxWebConfigFileBytes = std::size_t{1} << 20;  // 1 MiB

struct WebConfig {
  // Absent: plain HTTP. File paths are already read: the options hold PEM text.
  std::optional<http::TlsOptions> tls;
  // Extra headers for every answer, in file order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool http2 = true;  // accepted and kept; answers are HTTP/1.1
  // User name to bcrypt hash. Empty: no authentication.
  std::map<std::string, std::string, std::less<>> users;
  // The bcrypt cost of an unknown user's check: DummyCost(users).
  int dummy_cost = 10;
  // The file held no document: nothing, or only blanks and comments.
  bool blank = false;
};

// A file the configuration names, stamped before it was read: a change made after the stamp,
// even during the reading, shows as a different stamp later.
struct NamedFile {
  std::string path;
  FileStamp stamp;
};

// Decodes the file's text. Relative file names inside are taken from `dir` (the file's own
// folder; empty means the working folder), and the files they name are read. Every file, the
// configuration included, may be at most 1 MiB. When `named_files` is given it receives the
// files the text names (certificate, key, client CA) as soon as they are known, also when a
// later step fails, so that a watcher can notice when a missing file appears.
base::Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view dir,
                                       std::vector<NamedFile>* named_files = nullptr);

// Reads and decodes the file at `path`.
base::Result<WebConfig> LoadWebConfig(const std::string& path,
                                      std::vector<NamedFile>* named_files = nullptr);

}  // namespace marlquist::platform::web
