#include "server/favicon.h"

#include <cmath>
#include <cstdint>

namespace marlquist::server {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, for the anti-aliased edge

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Inside the disc but outside the play triangle; y grows downwards.
bool InShape(double x, double y) {
  double dx = x - 16.0, dy = y - 16.0;
  if (dx * dx + dy * dy > 15.0 * 15.0) return false;
  // Triangle with corners (12, 9), (12, 23) and (23, 16).
  bool right_of_left_edge = x >= 12.0;
  bool below_top_edge = (y - 9.0) * 11.0 >= (x - 12.0) * 7.0;
  bool above_bottom_edge = (23.0 - y) * 11.0 >= (x - 12.0) * 7.0;
  return !(right_of_left_edge && below_top_edge && above_bottom_edge);
}

uint8_t Coverage(int px, int py) {
  int hits = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      double x = px + (sx + 0.5) / kSamples;
      double y = py + (sy + 0.5) / kSamples;
      hits += InShape(x, y) ? 1 : 0;
    }
  }
  return static_cast<uint8_t>(std::lround(255.0 * hits / (kSamples * kSamples)));
}

}  // namespace

std::string BuildFavicon() {
  constexpr uint32_t kColourBytes = kSize * kSize * 4;  // 4,096
  constexpr uint32_t kMaskBytes = kSize * 4;            // 1 bit a pixel, rows of 4 bytes
  constexpr uint32_t kImageBytes = 40 + kColourBytes + kMaskBytes;

  std::string out;
  out.reserve(6 + 16 + kImageBytes);
  // File header: reserved, type 1 (icon), one image.
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  // Directory entry.
  out.push_back(static_cast<char>(kSize));
  out.push_back(static_cast<char>(kSize));
  out.push_back(0);  // colour count
  out.push_back(0);  // reserved
  Put16(out, 1);     // planes
  Put16(out, 32);    // bits per pixel
  Put32(out, kImageBytes);
  Put32(out, 22);  // offset of the image
  // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
  Put32(out, 40);
  Put32(out, kSize);
  Put32(out, 2 * kSize);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // no compression
  Put32(out, kColourBytes);
  Put32(out, 8504);
  Put32(out, 8504);
  Put32(out, 0);  // palette colours
  Put32(out, 0);  // important colours

  uint8_t alpha[kSize][kSize];
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) alpha[y][x] = Coverage(x, y);
  }
  // Colour rows, bottom row first, blue-green-red-alpha.
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; ++x) {
      bool seen = alpha[y][x] != 0;
      out.push_back(static_cast<char>(seen ? 217 : 0));
      out.push_back(static_cast<char>(seen ? 68 : 0));
      out.push_back(0);
      out.push_back(static_cast<char>(alpha[y][x]));
    }
  }
  // AND mask, bottom row first: a set bit marks a fully transparent pixel.
  for (int y = kSize - 1; y >= 0; --y) {
    for (int byte = 0; byte < kSize / 8; ++byte) {
      uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (alpha[y][byte * 8 + bit] == 0) bits |= static_cast<uint8_t>(0x80 >> bit);
      }
      out.push_back(static_cast<char>(bits));
    }
  }
  return out;
}

Favicon::Favicon() : body(BuildFavicon()) {}

void Favicon::ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request&) const {
  w.SetHeader("Content-Type", "image/x-icon");
  w.Write(body);
}

}  // namespace marlquist::server
