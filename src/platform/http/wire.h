#pragma once
// The bytes of an answer on the wire: the status line, headers with Date, Content-Length and
// Connection filled in, and the body. Pure functions, callable from any thread. Internal.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace marlquist::platform::http::detail {

struct WireOptions {
  bool head = false;      // the request was HEAD: headers only
  unsigned version = 11;  // the request's version
  bool close = false;     // the connection closes after this answer
};

// The status line and the headers of the answer; `body` is set to the bytes that follow them
// (the writer's body, or nothing for HEAD and for statuses without a body). The body is not
// copied: it is sent from where the handler wrote it.
std::string SerializeHead(const ResponseWriter& w, const WireOptions& options,
                          std::string_view* body);

// The answer to a request that could not be read: "HTTP/1.1 <status> <text>[: detail]" with a
// plain-text body repeating that line, and "Connection: close".
std::string ErrorAnswer(int status, std::string_view detail = {}, std::string_view body = {});

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace marlquist::platform::http::detail
