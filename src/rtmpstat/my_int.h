#pragma once
// The integer rule of every number element of the statistics document.

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"

namespace marlquist::rtmpstat {

// Decodes the text of a number element: empty text and exactly two line feeds are 0 (the
// server writes an empty container that way); otherwise an optional "+" or "-" and one or more
// ASCII digits that fit in a signed 64-bit integer, nothing else. The error names the text and
// says whether its syntax is invalid or its value out of range.
platform::base::Result<int64_t> ParseMyInt(std::string_view text);

// The same rule without building an error, for the decoder's hot path.
enum class MyIntFault : uint8_t { kNone, kSyntax, kRange };
MyIntFault TryParseMyInt(std::string_view text, int64_t* value);

}  // namespace marlquist::rtmpstat
