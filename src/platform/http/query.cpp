/*
 * Collects every value of one key in a query string. QueryValues walks the pairs separated by '&'
 * and decodes each name. It decodes a value only when the name matches, so a bad escape in another
 * key's value is never an error.
 */
#include "platform/http/query.h"

#include "platform/http/ascii.h"

namespace marlquist::platform::http {

namespace {

// '+' is a space only where it was written as itself; "%2B" stays a plus.
bool Decode(std::string_view in, std::string& out) {
  // Pluses become spaces before unescaping, so a "+" gives ' ' while "%2B" still gives '+'.
  std::string spaced(in);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return detail::Unescape(spaced, out);
}

}  // namespace

base::Result<std::vector<std::string>> QueryValues(std::string_view query, std::string_view key) {
  std::vector<std::string> values;
  std::string name;
  std::string value;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Empty pairs from "a=1&&a=2" or a trailing '&' are skipped, which gives ["1","2"].
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!Decode(raw_name, name)) {
      return base::Error("malformed escape in a query parameter's name");
    }
    if (name != key) continue;
    if (!Decode(raw_value, value)) {
      return base::Error("malformed escape in the value of query parameter " + std::string(key));
    }
    values.push_back(value);
  }
  return values;
}

}  // namespace marlquist::platform::http
