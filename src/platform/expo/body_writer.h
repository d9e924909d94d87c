#pragma once
// Writers that put an encoded body into a response body, as it is or compressed: zstd as a
// stream, gzip in one call over the whole text at the end. One writer serves one response on one
// thread; the compressor states and buffers behind them are pooled and reused between responses.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace marlquist::platform::expo {

enum class Encoding { kIdentity, kGzip, kZstd };

// The Content-Encoding token ("identity", "gzip", "zstd").
const char* EncodingName(Encoding e);

class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual base::Status Write(std::string_view data) = 0;
  // Flushes and ends the stream; nothing may be written afterwards.
  virtual base::Status Close() = 0;
  // A buffer encoders may append to directly instead of writing: the output itself when bytes
  // pass unchanged, the text to compress when it is compressed whole at Close; otherwise nullptr.
  virtual std::string* Direct() { return nullptr; }
};

// Appends to `out`; gzip uses the gzip framing, zstd the fastest level.
std::unique_ptr<BodyWriter> NewBodyWriter(Encoding encoding, std::string& out);

}  // namespace marlquist::platform::expo
