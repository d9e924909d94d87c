#pragma once
// The HTML page at "/": the program's name, links (normally one, to the metrics) and its
// version. Rendered once at set-up; serving only copies the bytes, so any number of connection
// threads may call ServeHTTP at once.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace marlquist::server {

struct LandingPageLinks {
  std::string Address;  // link target, inserted as is
  std::string Text;     // link label
};

// The data the page is rendered with. Values are inserted without HTML escaping: they come
// from the operator's own configuration.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  // Exactly "/" (any method, any query) gets the page; every other path gets the 404 answer,
  // since "/" is the route that catches what no other route takes.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

// Renders the page; an empty `css` selects the built-in stylesheet.
platform::base::Result<LandingPageHandler> NewLandingPage(std::string_view css,
                                                          std::string_view name,
                                                          std::vector<LandingPageLinks> links,
                                                          std::string_view version);

// The built-in stylesheet.
std::string_view DefaultLandingPageCSS();

}  // namespace marlquist::server
