#pragma once
// The answer to a scrape, apart from the transport: the format and compression negotiated from
// what the scraper accepts, the encoded body, and the text of a failed gather. Holds nothing
// between calls; any thread may call it.

#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/expo/body_writer.h"
#include "platform/expo/gathered.h"
#include "platform/expo/negotiate.h"

namespace marlquist::platform::expo {

// What a scraper asked for, in its own words (the Accept header and every Accept-Encoding line).
struct Negotiated {
  Format format;
  Encoding encoding = Encoding::kIdentity;
};
Negotiated Negotiate(std::string_view accept, std::span<const std::string_view> accept_encoding);

// Appends the gather, encoded and compressed as negotiated, to `body` (which may hold room an
// earlier answer left). A failed write ends the body where it stands.
void EncodeBody(const Gathered& g, const Negotiated& n, std::string& body);

// The text of the answer to a failed gather (without its line end).
std::string ErrorText(const base::Error& error);

}  // namespace marlquist::platform::expo
