/*
 * Parses the decimal text of number elements into int64_t. TryParseMyInt does the work and reports
 * a fault code without allocating. ParseMyInt maps that code to an error that quotes the text.
 */
#include "rtmpstat/my_int.h"

#include <fmt/format.h>

#include "platform/base/quote.h"

namespace marlquist::rtmpstat {

using platform::base::Error;
using platform::base::Quote;
using platform::base::Result;

MyIntFault TryParseMyInt(std::string_view text, int64_t* value) {
  // Both special forms yield 0 and skip sign handling entirely, so "+" alone still reaches the
  // syntax check below.
  if (text.empty() || text == "\n\n") {
    *value = 0;
    return MyIntFault::kNone;
  }
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || negative) i = 1;
  if (i == text.size()) return MyIntFault::kSyntax;
  // At most 18 digits gives at most 999,999,999,999,999,999, below INT64_MAX (about 9.22e18), so
  // plain accumulation is exact.
  if (text.size() - i <= 18) {
    // Eighteen digits cannot overflow: the common case, without the range checks.
    int64_t v = 0;
    for (; i < text.size(); ++i) {
      const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
      if (digit > 9) return MyIntFault::kSyntax;
      v = v * 10 + static_cast<int64_t>(digit);
    }
    *value = negative ? -v : v;
    return MyIntFault::kNone;
  }
  // Accumulate as a negative number so that the most negative value fits.
  constexpr int64_t kMin = INT64_MIN;
  bool overflow = false;
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return MyIntFault::kSyntax;
    // acc*10 - digit stays at or above kMin exactly when acc is at least (kMin+digit)/10, since
    // division truncates toward zero. With digit 9 the bound is -922337203685477579, so acc
    // -922337203685477580 overflows; with digit 8 it reaches kMin exactly.
    if (acc < (kMin + static_cast<int64_t>(digit)) / 10) {
      overflow = true;  // keep scanning: a bad character later is a syntax fault
      continue;
    }
    acc = acc * 10 - static_cast<int64_t>(digit);
  }
  // kMin fits only when negated: "+9223372036854775808" accumulates to kMin and is refused, while
  // "-9223372036854775808" is kept.
  if (overflow || (!negative && acc == kMin)) return MyIntFault::kRange;
  *value = negative ? acc : -acc;
  return MyIntFault::kNone;
}

Result<int64_t> ParseMyInt(std::string_view text) {
  int64_t value = 0;
  switch (TryParseMyInt(text, &value)) {
    case MyIntFault::kNone:
      return value;
    case MyIntFault::kSyntax:
      return Error(fmt::format("invalid integer {}: invalid syntax", Quote(text)));
    case MyIntFault::kRange:
      break;
  }
  return Error(fmt::format("invalid integer {}: value out of range", Quote(text)));
}

}  // namespace marlquist::rtmpstat
