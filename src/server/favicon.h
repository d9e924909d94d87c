#pragma once
// The icon at "/favicon.ico": a 32x32 ICO file built once in memory. Serving only copies the
// bytes, so any number of connection threads may call ServeHTTP at once.

#include <string>

#include "platform/http/http.h"

namespace marlquist::server {

class Favicon {
 public:
  Favicon();

  // Any method gets the icon, "Content-Type: image/x-icon", no caching headers.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  const std::string& Body() const { return body; }

 private:
  std::string body;
};

// The icon file: one 32-bit 32x32 image, a blue play button over transparency.
std::string BuildFavicon();

}  // namespace marlquist::server
