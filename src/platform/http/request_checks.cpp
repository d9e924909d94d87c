#include "platform/http/request_checks.h"

#include "platform/http/ascii.h"
#include "platform/http/target.h"
#include "platform/http/wire.h"

namespace marlquist::platform::http::detail {

std::string Refusal(const ParsedHeader& h, bool target_ok) {
  if (!target_ok) return ErrorAnswer(400);
  // Only a lone "chunked" is understood; HTTP/1.0 has no transfer codings at all.
  if (h.version >= 11 && h.transfer_encodings > 0 &&
      (h.transfer_encodings != 1 ||
       !EqualFoldAscii(LastValue(h, "Transfer-Encoding"), "chunked"))) {
    return ErrorAnswer(501, {}, "Unsupported transfer encoding");
  }
  int hosts = 0;
  for (const auto& [name, value] : h.fields) hosts += EqualFoldAscii(name, "Host") ? 1 : 0;
  if (hosts > 1) return ErrorAnswer(400);
  if (h.version >= 11 && hosts == 0 && h.method != "CONNECT") {
    return ErrorAnswer(400, "missing required Host header");
  }
  if (!ValidHost(LastValue(h, "Host"))) return ErrorAnswer(400, "malformed Host header");
  return {};
}

bool ClosesAfter(const ParsedHeader& h) {
  if (h.version >= 11) return HeaderHasToken(h, "Connection", "close");
  // HTTP/1.0 knows no transfer codings, so a message that names one has doubtful framing: the
  // bytes after its body may belong to it, and must never be served as the next request.
  return h.transfer_encodings > 0 || !HeaderHasToken(h, "Connection", "keep-alive");
}

bool HeaderHasToken(const ParsedHeader& h, std::string_view name, std::string_view token) {
  for (const auto& [key, value] : h.fields) {
    if (EqualFoldAscii(key, name) && HasToken(value, token)) return true;
  }
  return false;
}

std::string_view LastValue(const ParsedHeader& h, std::string_view name) {
  std::string_view found;
  for (const auto& [key, value] : h.fields) {
    if (EqualFoldAscii(key, name)) found = value;
  }
  return found;
}

bool OtherHttpVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.find(' ') != line.rfind(' ') && v.size() == 8 && v.starts_with("HTTP/") &&
         digit(v[5]) && v[6] == '.' && digit(v[7]) && v != "HTTP/1.0" && v != "HTTP/1.1";
}

}  // namespace marlquist::platform::http::detail
