// The standard small answers: status texts, plain-text errors, 404 and redirects.

#include <utility>

#include "platform/http/ascii.h"
#include "platform/http/http.h"

namespace marlquist::platform::http {
namespace {

// Searched linearly by StatusText. A code missing from the table, such as 306, gives an empty
// text.
constexpr std::pair<int, std::string_view> kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Escapes the five characters that matter in HTML text and attributes, so the redirect URL stays
// inside the quoted href.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A Location header carries only ASCII; other bytes go out percent-encoded.
std::string HexEscapeNonAscii(std::string_view s) {
  // Each byte at 0x80 or above becomes '%' and two lower-case hex digits, so a two-byte UTF-8
  // character takes six characters. ASCII, including '%' itself, passes through unchanged.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool HasScheme(std::string_view url) {
  size_t colon = url.find(':');
  return colon != std::string_view::npos && colon != 0 &&
         url.substr(0, colon).find('/') == std::string_view::npos;
}

// A local location is made absolute against the request path and cleaned, keeping a trailing
// slash and the query.
std::string ResolveLocal(std::string_view location, std::string_view request_path) {
  // The query is split off first so that a '/' inside it cannot shift the path's directory, and it
  // is appended again after cleaning.
  std::string_view query;
  if (size_t q = location.find('?'); q != std::string_view::npos) {
    query = location.substr(q);
    location = location.substr(0, q);
  }
  std::string path;
  if (!location.empty() && location.front() == '/') {
    path = location;
  } else {
    // A relative location replaces the last segment of the request path, so request "/a/b" with
    // "c" gives "/a/c". An empty request path counts as "/".
    std::string_view old = request_path.empty() ? std::string_view("/") : request_path;
    path = std::string(old.substr(0, old.rfind('/') + 1)) + std::string(location);
  }
  return CleanPath(path) + std::string(query);
}

}  // namespace

std::string_view StatusText(int status) {
  for (const auto& [code, text] : kStatusTexts) {
    if (code == status) return text;
  }
  return {};
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // Any Content-Length already set is dropped, because it would not match this body. The headers
  // must be set before WriteHeader sends them.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, const Request&) {
  WriteError(w, "404 page not found", 404);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  // A "//host" location is network-relative and, like a URL with a scheme, goes out unresolved.
  bool network_path = url.size() >= 2 && url[0] == '/' && url[1] == '/';
  if (!HasScheme(url) && !network_path) url = ResolveLocal(url, r.path);

  // A Content-Type already present, in any letter case, means this function sets no type and
  // writes no body.
  bool had_type = false;
  for (const auto& h : w.Headers())
    had_type = had_type || detail::EqualFoldAscii(h.first, "Content-Type");
  bool get = r.method == "GET";
  // The header carries the URL percent-encoded, while the body link uses the HTML-escaped URL.
  w.SetHeader("Location", HexEscapeNonAscii(url));
  if (!had_type && (get || r.method == "HEAD")) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // Only GET gets the body: HEAD sends none and other methods should not follow it.
  if (!had_type && get) {
    w.Write("<a href=\"");
    w.Write(HtmlEscape(url));
    w.Write("\">");
    // An unknown status gives the link an empty text.
    w.Write(StatusText(status));
    w.Write("</a>.\n\n");
  }
}

}  // namespace marlquist::platform::http
