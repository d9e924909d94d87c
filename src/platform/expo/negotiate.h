#pragma once
// Choice of the exposition format from "Accept" and of the compression from
// "Accept-Encoding". Pure functions of the header texts; any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expo/body_writer.h"
#include "platform/expo/encoder.h"

namespace marlquist::platform::expo {

// One media range of an "Accept" header.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  float q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;  // without "q"

  // The value of the last parameter with that name, or empty.
  std::string_view Param(std::string_view name) const;
};

// Splits an "Accept" header into media ranges, ordered as they are to be visited: by quality,
// highest first; at equal quality a concrete type before "*", then a concrete subtype before
// "*"; otherwise in header order. Ranges with more than one "/" are left out.
std::vector<MediaRange> ParseAccept(std::string_view header);

struct Format {
  FormatKind kind;
  std::string content_type;  // with the "; escaping=" suffix
};

// The format for the first "Accept" header line (empty when there is none).
Format NegotiateFormat(std::string_view accept);

// One coding of an "Accept-Encoding" header.
struct EncodingSpec {
  std::string_view coding;
  double q = 1;
};

// Reads every "Accept-Encoding" header line; reading of a line stops at anything but codings
// with an optional ";q=" quality, keeping the entries completed before it.
std::vector<EncodingSpec> ParseAcceptEncoding(std::span<const std::string_view> lines);

// The compression among identity, gzip and zstd: the highest quality wins, ties go to the
// earlier of those three, and a best quality of exactly 0 falls back to identity.
Encoding NegotiateEncoding(std::span<const std::string_view> lines);

}  // namespace marlquist::platform::expo
