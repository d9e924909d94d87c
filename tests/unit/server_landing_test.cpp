/*
 * Tests the landing page and favicon handlers: NewLandingPage builds a page from a stylesheet, a
 * name, an ordered list of links and a version, which is compared with a golden file, checked for
 * values inserted as given, and served through ServeHTTP into a ResponseWriter. BuildFavicon's
 * bytes are read field by field as a 32 by 32 ICO image with a 32-bit bitmap and its AND mask.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "server/favicon.h"
#include "server/landing_page.h"
#include "support/fixture.h"

namespace marlquist::server {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using testing_support::Fixture;

// Target and path both take path and no query is set; a test that needs a query sets query and
// has_query itself.
Request Get(std::string_view method, std::string_view path) {
  Request r;
  r.method = method;
  r.target = r.path = path;
  return r;
}

// An empty stylesheet selects the built-in one, as the custom case below shows by its lack of
// gradientShift.
std::string PageOf(const std::string& path) {
  auto page = NewLandingPage("", "marlquist", {{path, "Metrics"}}, "1.2.3");
  EXPECT_TRUE(page.ok());
  return page->Page();
}

// The whole page with the built-in stylesheet, byte for byte.
TEST(LandingPage, MatchesTheGoldenPage) {
  EXPECT_EQ(PageOf("/metrics"), Fixture("landing", "page.html"));
}

// &, < and > reach the href and the title as given, with no HTML escaping, and the links keep the
// order they were given in.
TEST(LandingPage, ValuesAreInsertedUnescaped) {
  std::string page = PageOf("/m?a=1&b=<2>");
  EXPECT_NE(page.find("<a href=\"/m?a=1&b=<2>\">Metrics</a>"), std::string::npos);
  auto custom = NewLandingPage("p{}", "A & B", {{"/x", "X"}, {"/y", "Y"}}, "v");
  ASSERT_TRUE(custom.ok());
  EXPECT_NE(custom->Page().find("<style>p{}"), std::string::npos);
  EXPECT_EQ(custom->Page().find("gradientShift"), std::string::npos);
  EXPECT_NE(custom->Page().find("<title>A & B</title>"), std::string::npos);
  EXPECT_LT(custom->Page().find("href=\"/x\""), custom->Page().find("href=\"/y\""));
}

TEST(LandingPage, ServesOnlyTheRoot) {
  auto page = NewLandingPage("", "marlquist", {{"/metrics", "Metrics"}}, "1");
  ASSERT_TRUE(page.ok());
  // Every method gets 200 and the full page, HEAD included, and a query on / does not change the
  // answer.
  for (std::string method : {"GET", "POST", "HEAD"}) {
    ResponseWriter w;
    Request r = Get(method, "/");
    r.query = "q=1";
    r.has_query = true;
    page->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.GetHeader("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(w.BodyBytes(), page->Page());
  }
  // Any other path gets a plain-text 404 carrying the nosniff header.
  ResponseWriter w;
  page->ServeHTTP(w, Get("GET", "/other"));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.BodyBytes(), "404 page not found\n");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
}

// Reads bytes little-endian, the last one most significant: bytes A8 10 00 00 at offset 14 give
// 0x10A8, which is 4264.
uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

TEST(Favicon, LayoutOfTheIcoFile) {
  const std::string b = BuildFavicon();
  // 4286 bytes are 6 of file header, 16 of directory entry, 40 of bitmap header, 4096 of pixels
  // (32 x 32 x 4) and 128 of AND mask (32 rows of 4 bytes).
  ASSERT_EQ(b.size(), 4286u);
  // File header and directory entry.
  EXPECT_EQ(Le(b, 0, 2), 0u);
  EXPECT_EQ(Le(b, 2, 2), 1u);
  EXPECT_EQ(Le(b, 4, 2), 1u);
  EXPECT_EQ(Le(b, 6, 1), 32u);
  EXPECT_EQ(Le(b, 7, 1), 32u);
  EXPECT_EQ(Le(b, 8, 2), 0u);
  EXPECT_EQ(Le(b, 10, 2), 1u);
  EXPECT_EQ(Le(b, 12, 2), 32u);
  // 4264 is everything after the 22 bytes of header and directory, which is also the offset
  // checked next.
  EXPECT_EQ(Le(b, 14, 4), 4264u);
  EXPECT_EQ(Le(b, 18, 4), 22u);
  // Bitmap header.
  const size_t h = 22;
  EXPECT_EQ(Le(b, h, 4), 40u);
  EXPECT_EQ(Le(b, h + 4, 4), 32u);
  // The height is 64, twice the 32 rows, as an ICO bitmap counts the colour rows and the mask rows
  // together.
  EXPECT_EQ(Le(b, h + 8, 4), 64u);
  EXPECT_EQ(Le(b, h + 12, 2), 1u);
  EXPECT_EQ(Le(b, h + 14, 2), 32u);
  EXPECT_EQ(Le(b, h + 16, 4), 0u);
  EXPECT_EQ(Le(b, h + 20, 4), 4096u);
  EXPECT_EQ(Le(b, h + 24, 4), 8504u);
  EXPECT_EQ(Le(b, h + 28, 4), 8504u);
  EXPECT_EQ(Le(b, h + 32, 4), 0u);
  EXPECT_EQ(Le(b, h + 36, 4), 0u);

  // Pixels: one blue over transparency, some edge pixels partly transparent, and the AND mask
  // agreeing with the alpha channel.
  const size_t px = h + 40, mask = px + 4096;
  int opaque = 0, partial = 0, clear = 0;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      // Four bytes per pixel, in blue, green, red, alpha order.
      size_t at = px + (row * 32 + col) * 4;
      uint8_t blue = b[at], green = b[at + 1], red = b[at + 2], alpha = b[at + 3];
      // Each mask row is 4 bytes with the leftmost pixel in the top bit: column 9 of row 2 is bit
      // 6 of the byte at mask + 9.
      bool masked = (static_cast<uint8_t>(b[mask + row * 4 + col / 8]) >> (7 - col % 8)) & 1;
      EXPECT_EQ(masked, alpha == 0) << row << "," << col;
      if (alpha == 0) {
        ++clear;
        continue;
      }
      EXPECT_EQ(std::make_tuple(red, green, blue), std::make_tuple(0, 68, 217));
      (alpha == 255 ? opaque : partial)++;
    }
  }
  EXPECT_GT(opaque, 300);
  EXPECT_GT(partial, 10);
  EXPECT_GT(clear, 100);
  // The corners are transparent; the bottom row comes first, so check both ends.
  EXPECT_EQ(static_cast<uint8_t>(b[px + 3]), 0);
  // px + 3 is the alpha of the first pixel and px + 4095 that of the last, (1023 x 4) + 3.
  EXPECT_EQ(static_cast<uint8_t>(b[px + 4095]), 0);
}

TEST(Favicon, Serves) {
  Favicon icon;
  ResponseWriter w;
  icon.ServeHTTP(w, Get("POST", "/favicon.ico"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"), "image/x-icon");
  EXPECT_EQ(w.BodyBytes(), BuildFavicon());
  // Exactly one header, the Content-Type, is set.
  EXPECT_EQ(w.Headers().size(), 1u);  // no caching headers
}

}  // namespace
}  // namespace marlquist::server
