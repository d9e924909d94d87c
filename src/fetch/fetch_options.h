#pragma once
// What a statistics page needs beyond its URL. The defaults are a plain fetch: peers verified
// against the system's roots, no credentials, connections kept for the next fetch.

#include <string>

namespace marlquist::fetch {

struct FetchOptions {
  bool insecure = false;  // accept any certificate and host name
  std::string ca_file;    // verify peers against these roots instead of the system's
  // Basic auth, sent when a user name is set; libcurl drops it on a redirect to another host.
  std::string username;
  std::string password;
  // A new connection for every fetch, closed after it: the kernel then spreads the fetches over
  // NGINX's workers instead of asking the one that holds the kept connection.
  bool fresh_connection = false;
  // "statURL must use HTTPS" on every fetch of a plain URL; a caller that fetches many times
  // per scrape warns once itself (StatFetcher::WarnIfPlain).
  bool warn_plain = true;
};

}  // namespace marlquist::fetch
