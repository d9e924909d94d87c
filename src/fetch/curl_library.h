#pragma once
// libcurl, opened at the first fetch instead of at start.
//
// Debian's libcurl brings some thirty libraries with it (OpenSSL, GnuTLS through librtmp,
// Kerberos, LDAP, SSH, ...). Linked into the program, their loading, relocation and constructors
// would be most of the time from launch to listening, and their pages half of the idle memory,
// for a process that may wait a long while before its first scrape. The program links none of
// them: the first fetch opens libcurl and runs its global initialisation, once, whichever
// thread gets there first; later calls only read the loaded table.

#include <curl/curl.h>

#include "platform/base/result.h"

namespace marlquist::fetch {

// The libcurl entry points the fetcher uses, with their declared types.
struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
};

// The loaded and initialised library, or why it could not be opened (the dynamic loader's
// words). A failure is kept: every later call gives the same error.
platform::base::Result<const CurlLibrary*> Curl();

}  // namespace marlquist::fetch
