#pragma once
// Fetches the statistics page over HTTP(S), handing the body to a sink while it arrives.
//
// One fetcher serves one URL for the life of the process. Fetch may be called from any number
// of threads at once: each call borrows a libcurl handle from a small pool (guarded by a mutex
// held only to take or return a handle), so connections to the statistics server are reused
// between scrapes and concurrent scrapes never share a handle.

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "fetch/curl_library.h"
#include "fetch/fetch_options.h"
#include "platform/base/duration.h"
#include "platform/base/pool.h"
#include "platform/base/result.h"

namespace marlquist::fetch {

// The overall limit of one fetch: connecting, redirects, headers and body.
inline constexpr platform::base::Duration kFetchTimeout = std::chrono::seconds(10);

// The codes of Fetch's errors, one per way a fetch fails.
inline constexpr int kErrFetchRequest = 3001;  // no final response
inline constexpr int kErrFetchStatus = 3002;   // a final status other than 200
inline constexpr int kErrFetchBody = 3003;     // the body broke off

// Receives the body of a fetch in the pieces libcurl hands over, on the fetching thread.
class BodySink {
 public:
  virtual void Feed(std::string_view piece) = 0;

 protected:
  ~BodySink() = default;
};

class StatFetcher {
 public:
  explicit StatFetcher(std::string url, platform::base::Duration timeout = kFetchTimeout);
  StatFetcher(std::string url, FetchOptions options,
              platform::base::Duration timeout = kFetchTimeout);
  ~StatFetcher();
  StatFetcher(const StatFetcher&) = delete;
  StatFetcher& operator=(const StatFetcher&) = delete;

  // One GET of the URL, following up to 9 redirects, with peers verified against the system's
  // roots. Warns on every call when the URL is not "https://" (unless the options say not to).
  // Errors:
  //   "failed to fetch stat data from <url>: <cause>"     no final response (connection, time
  //                                                       limit, redirects, TLS, URL)
  //   "unexpected status code from <url>: <code>"         final status other than 200
  //   "failed to read response body from <url>: <cause>"  the body broke off or timed out
  // Each error carries the matching kErrFetch* code. The body of a 200 answer goes to `sink`
  // as it arrives, also when the transfer breaks off later; with the debug level on, the whole
  // body is logged once the transfer ends well.
  platform::base::Status Fetch(BodySink& sink) const { return Fetch(sink, timeout_); }
  // The same within `limit`, or the fetcher's own limit when that is smaller.
  platform::base::Status Fetch(BodySink& sink, platform::base::Duration limit) const;

  const std::string& url() const { return url_; }

  // Warns that the URL is not "https://".
  void WarnIfPlain() const;

 private:
  CURL* Acquire(const CurlLibrary& lib) const;
  void Release(CURL* curl) const;

  struct CurlCleanup {
    void operator()(CURL* curl) const;
  };
  using Handles = platform::base::Pool<CURL, CurlCleanup>;

  std::string url_;
  FetchOptions options_;
  platform::base::Duration timeout_;
  mutable Handles idle_;
};

}  // namespace marlquist::fetch
