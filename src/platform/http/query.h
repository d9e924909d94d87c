#pragma once
// Reading a request's query string: "key=value" pairs split on '&', keys and values
// percent-decoded with '+' standing for a space. Any thread may call it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace marlquist::platform::http {

// Every value of `key` in `query`, in order; a pair without '=' has the empty value. A
// malformed escape in any key, or in a value of `key`, is an error: what it was meant to name
// cannot be known.
base::Result<std::vector<std::string>> QueryValues(std::string_view query, std::string_view key);

}  // namespace marlquist::platform::http
