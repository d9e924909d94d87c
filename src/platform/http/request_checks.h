#pragma once
// What the server checks in a request header before serving it, with the answers a standard
// server gives. Pure functions, callable from any thread. Internal.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlquist::platform::http::detail {

// The request line and header fields as received.
struct ParsedHeader {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  int transfer_encodings = 0;  // Transfer-Encoding lines
};

// The error answer for a header that may not be served (unsupported transfer coding, missing,
// repeated or malformed Host, a target that is no path), or an empty string.
std::string Refusal(const ParsedHeader& h, bool target_ok);

// Whether the connection closes after the answer to this request, whatever the answer.
bool ClosesAfter(const ParsedHeader& h);

// Whether any line of the named header lists `token`.
bool HeaderHasToken(const ParsedHeader& h, std::string_view name, std::string_view token);
// The last value of the named header, or an empty view.
std::string_view LastValue(const ParsedHeader& h, std::string_view name);

// True when the request line in `data` ends in a well-formed "HTTP/x.y" other than 1.0 and 1.1.
bool OtherHttpVersion(std::string_view data);

}  // namespace marlquist::platform::http::detail
