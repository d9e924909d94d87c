/*
 * Builds the bytes of an HTTP/1.x answer. SerializeHead copies the handler's headers, minus
 * Transfer-Encoding and Connection (and Content-Length unless a HEAD answer keeps it), and sorts
 * them by name. It then appends Connection, Date and Content-Length as the options and the body
 * decide, and hands the body back as a view to send after the head. ErrorAnswer builds a whole
 * closing answer in one string.
 */
#include "platform/http/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/http/ascii.h"

namespace marlquist::platform::http::detail {
namespace {

// 1xx, 204 and 304 answers carry no body, so they get neither Content-Length nor body bytes.
bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string StatusLine(unsigned version, int status) {
  std::string_view text = StatusText(status);
  // A status StatusText does not know, e.g. 599, gives the line "HTTP/1.1 599 status code 599".
  std::string reason = text.empty() ? fmt::format("status code {}", status) : std::string(text);
  // Any version of 11 or more is written as HTTP/1.1 and anything lower as HTTP/1.0, e.g. version
  // 10 gives "HTTP/1.0".
  return fmt::format("HTTP/1.{} {} {}\r\n", version >= 11 ? 1 : 0, status, reason);
}

}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The fields are in UTC, and tm_wday 0 is Sunday, matching the order of kDays.
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string SerializeHead(const ResponseWriter& w, const WireOptions& o,
                          std::string_view* body_out) {
  const int status = w.Status();
  const bool allowed = BodyAllowed(status);
  const std::string& body = w.BodyBytes();
  // A HEAD handler may state the length of the body it did not write.
  const bool keep_length = o.head && body.empty() && allowed;

  std::vector<std::pair<std::string, std::string>> headers;
  bool has_date = false;
  std::string_view connection;
  for (const auto& h : w.Headers()) {
    // Framing comes only from the code below, so the handler's Transfer-Encoding is always
    // dropped.
    if (EqualFoldAscii(h.first, "Transfer-Encoding")) continue;
    if (EqualFoldAscii(h.first, "Content-Length") && !keep_length) continue;
    if (EqualFoldAscii(h.first, "Connection")) {
      connection = h.second;
      continue;
    }
    has_date = has_date || EqualFoldAscii(h.first, "Date");
    headers.push_back(h);
  }
  // The comparison is byte-wise and case-sensitive, and the stable sort keeps repeated headers in
  // the order the handler added them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out = StatusLine(o.version, status);
  out.reserve(out.size() + 256);
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // HTTP/1.0 closes by default and so needs no close header but must announce keep-alive. On 1.1
  // the handler's own Connection value is passed on only while the connection stays open.
  if (o.close) {
    if (o.version >= 11) out += "Connection: close\r\n";
  } else if (o.version < 11) {
    out += "Connection: keep-alive\r\n";
  } else if (!connection.empty()) {
    out += fmt::format("Connection: {}\r\n", connection);
  }
  if (!has_date) out += fmt::format("Date: {}\r\n", HttpDate(std::chrono::system_clock::now()));
  // A HEAD answer with an empty body keeps the handler's Content-Length from the loop. One whose
  // handler wrote a body states that body's size but sends no bytes.
  if (allowed && (!o.head || !body.empty())) {
    out += fmt::format("Content-Length: {}\r\n", body.size());
  }
  out += "\r\n";
  *body_out = allowed && !o.head ? std::string_view(body) : std::string_view();
  return out;
}

std::string ErrorAnswer(int status, std::string_view detail, std::string_view body) {
  std::string line = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) line = fmt::format("{}: {}", line, detail);
  // A custom body replaces the text, but the status line still carries the detail.
  std::string text = body.empty() ? line : std::string(body);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Date: {}\r\nContent-Length: {}\r\n\r\n{}",
      line, HttpDate(std::chrono::system_clock::now()), text.size(), text);
}

}  // namespace marlquist::platform::http::detail
