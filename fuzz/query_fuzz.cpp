// Query strings as a probe receives them. Input: the query (after '?'). Checks that decoding
// never grows a value past its text, that a query without escapes always decodes, and that the
// values found are at most the pairs written.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/query.h"

using namespace marlquist::platform::http;

namespace {

void Check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto values = QueryValues(query, "target");
  if (query.find('%') == std::string_view::npos) Check(values.ok());
  if (!values.ok()) return 0;
  Check(values->size() <= static_cast<size_t>(std::count(query.begin(), query.end(), '&')) + 1);
  for (const auto& v : *values) Check(v.size() <= query.size());
  return 0;
}
