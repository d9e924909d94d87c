// Byte-size texts come from the configuration file. Checks that parsing never crashes, that a
// result matches a recomputation for plain integers, and that errors carry one of the known
// reasons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/units/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = marlquist::platform::units::ParseBytes(text);
  if (!got) {
    const std::string& m = got.error().message();
    if (m.rfind("strconv.ParseFloat: parsing ", 0) != 0 &&
        m.rfind("unhandled size name: ", 0) != 0 && m.rfind("too large: ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  // A bare run of up to 15 digits is exact in a double: the result must be that number.
  if (size > 0 && size <= 15 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t want = 0;
    for (const char c : text) want = want * 10 + static_cast<uint64_t>(c - '0');
    if (*got != want) std::abort();
  }
  return 0;
}
