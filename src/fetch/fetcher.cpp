#include "fetch/fetcher.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "fetch/curl_library.h"
#include "logger/logger.h"
#include "platform/base/memory_policy.h"

namespace marlquist::fetch {

using platform::base::Error;
using platform::base::Result;
using platform::base::Status;

namespace {

// Idle handles kept for reuse; more concurrent fetches than this open extra handles that are
// closed when they finish. A handle's buffers are set by its options, not by the answers it
// received, so every handle given back is small enough to keep.
constexpr size_t kMaxIdleHandles = 4;
constexpr size_t kMaxHandleBytes = 0;

// libcurl's receive buffer (its default of 16 KiB makes a thousand reads of a 15 MB document);
// see memory_policy.h for why it stays below the mapping threshold.
constexpr long kReceiveBuffer = platform::base::memory::kReceiveBuffer;

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const CurlLibrary& lib, BodySink& sink) : lib(lib), sink(sink) {}
  const CurlLibrary& lib;
  CURL* curl = nullptr;
  BodySink& sink;
  bool keep_body = false;  // only the debug line needs the whole body
  std::string body;
  bool headers_done = false;    // the latest header block is complete
  bool has_location = false;    // the latest header block carries a Location
  bool status_refused = false;  // the final status was not 200; the transfer was stopped
  long status = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  // libcurl looks at its time limit only between reads; the body callback also stops the
  // transfer once the limit has passed, so that decoding cannot stretch it.
  std::chrono::steady_clock::time_point start;
  platform::base::Duration limit{};
  curl_off_t received = 0;
  std::string timed_out;  // the cause, in libcurl's words, when the callback stopped the transfer
};

bool IsFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers_done = false;
    t->has_location = false;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
    t->lib.easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    const bool interim = t->status < 200;
    const bool redirect = IsFollowed(t->status) && t->has_location;
    if (!interim && !redirect && t->status != 200) {
      t->status_refused = true;
      return 0;  // the body of a refused answer is not read
    }
  }
  return size * n;
}

// The text libcurl gives when its own time limit stops a transfer during the body.
std::string TimedOut(const Transfer& t, std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  curl_off_t size = -1;
  t.lib.easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  if (size < 0) {
    return fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms,
                       t.received);
  }
  return fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received",
                     ms, t.received, size);
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * n);
  t->received += static_cast<curl_off_t>(piece.size());
  const auto elapsed = std::chrono::steady_clock::now() - t->start;
  if (elapsed >= t->limit) {
    t->timed_out = TimedOut(*t, elapsed);
    return 0;
  }
  if (t->keep_body) t->body.append(piece);
  // A sink that refused the body still gets it to its end: a broken transfer outranks that.
  t->sink.Feed(piece);
  return size * n;
}

std::string CurlCause(const Transfer& t, CURLcode rc) {
  if (!t.timed_out.empty()) return t.timed_out;
  return t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(t.lib.easy_strerror(rc));
}

}  // namespace

StatFetcher::StatFetcher(std::string url, platform::base::Duration timeout)
    : StatFetcher(std::move(url), FetchOptions{}, timeout) {}

StatFetcher::StatFetcher(std::string url, FetchOptions options, platform::base::Duration timeout)
    : url_(std::move(url)),
      options_(std::move(options)),
      timeout_(timeout),
      idle_(kMaxIdleHandles, kMaxHandleBytes) {}

StatFetcher::~StatFetcher() = default;

void StatFetcher::CurlCleanup::operator()(CURL* curl) const {
  // A handle exists only once the library is loaded.
  if (auto lib = Curl(); lib.ok()) (*lib)->easy_cleanup(curl);
}

CURL* StatFetcher::Acquire(const CurlLibrary& lib) const {
  if (CURL* curl = idle_.Take().release()) return curl;
  CURL* curl = lib.easy_init();
  if (curl == nullptr) std::abort();  // out of memory
  lib.easy_setopt(curl, CURLOPT_URL, url_.c_str());
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 9L);  // ten requests in all
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options_.insecure ? 0L : 1L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options_.insecure ? 0L : 2L);
  if (!options_.ca_file.empty()) lib.easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.username.empty()) {
    lib.easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    lib.easy_setopt(curl, CURLOPT_USERNAME, options_.username.c_str());
    lib.easy_setopt(curl, CURLOPT_PASSWORD, options_.password.c_str());
  }
  if (options_.fresh_connection) {
    lib.easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    lib.easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Big documents arrive in fewer, larger reads (and fewer pieces for the parser).
  lib.easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  return curl;
}

void StatFetcher::Release(CURL* curl) const {
  idle_.Give(Handles::Ptr(curl), kMaxHandleBytes);
}

void StatFetcher::WarnIfPlain() const {
  if (!url_.starts_with("https://")) MQ_WARNF("statURL must use HTTPS");
}

Status StatFetcher::Fetch(BodySink& sink, platform::base::Duration limit) const {
  if (options_.warn_plain) WarnIfPlain();

  Result<const CurlLibrary*> lib = Curl();
  if (!lib.ok()) {
    return Error(fmt::format("failed to fetch stat data from {}: {}", url_, lib.error().message()),
                 kErrFetchRequest);
  }
  Transfer t(**lib, sink);
  t.curl = Acquire(t.lib);
  t.keep_body = logger::Enabled(logger::Level::kDebug);
  t.lib.easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  t.lib.easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  t.lib.easy_setopt(t.curl, CURLOPT_ERRORBUFFER, t.errbuf);
  t.limit = std::min(limit, timeout_);
  const long limit_ms =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(t.limit).count());
  t.lib.easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, limit_ms);
  t.start = std::chrono::steady_clock::now();
  const CURLcode rc = t.lib.easy_perform(t.curl);
  if (rc == CURLE_OK) t.lib.easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  // The handle must not point at this transfer once it is back in the pool.
  t.lib.easy_setopt(t.curl, CURLOPT_ERRORBUFFER, nullptr);
  t.lib.easy_setopt(t.curl, CURLOPT_HEADERDATA, nullptr);
  t.lib.easy_setopt(t.curl, CURLOPT_WRITEDATA, nullptr);
  Release(t.curl);

  if (t.status_refused || (rc == CURLE_OK && t.status != 200)) {
    return Error(fmt::format("unexpected status code from {}: {}", url_, t.status),
                 kErrFetchStatus);
  }
  if (rc != CURLE_OK) {
    if (t.headers_done && t.status == 200) {
      return Error(fmt::format("failed to read response body from {}: {}", url_, CurlCause(t, rc)),
                   kErrFetchBody);
    }
    return Error(fmt::format("failed to fetch stat data from {}: {}", url_, CurlCause(t, rc)),
                 kErrFetchRequest);
  }
  // Operators' scripts match this debug line, Chinese words included: keep it byte for byte.
  if (t.keep_body) MQ_DEBUGF("Nginx 状态数据: {}", t.body);
  return {};
}

}  // namespace marlquist::fetch
