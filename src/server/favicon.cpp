#include "server/favicon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace server {
namespace {

constexpr int kSide = 32;
constexpr int kSamples = 4;  // per axis, for anti-aliased edges

struct Box {
  double x0, y0, x1, y1, radius;

  bool Contains(double x, double y) const {
    const double cx = std::clamp(x, x0 + radius, x1 - radius);
    const double cy = std::clamp(y, y0 + radius, y1 - radius);
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  }
};

// Share of the pixel at column `px`, row `py` (top down) that the shapes cover.
template <size_t N>
double Coverage(const std::array<Box, N>& shapes, int px, int py) {
  int hits = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double x = px + (sx + 0.5) / kSamples;
      const double y = py + (sy + 0.5) / kSamples;
      if (std::any_of(shapes.begin(), shapes.end(),
                      [&](const Box& b) { return b.Contains(x, y); })) {
        ++hits;
      }
    }
  }
  return static_cast<double>(hits) / (kSamples * kSamples);
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint8_t Channel(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// One pixel: straight (not premultiplied) red, green, blue and alpha.
using Pixel = std::array<uint8_t, 4>;
// The image, rows top down.
using Image = std::array<Pixel, kSide * kSide>;

// A rounded tile with a gradient and three rising bars on a base line.
Image DrawIcon() {
  const std::array<Box, 1> tile{{{1, 1, 31, 31, 6.5}}};
  const std::array<Box, 4> chart{{
      {8, 16, 12, 24, 1},
      {14, 11, 18, 24, 1},
      {20, 6, 24, 24, 1},
      {6, 25, 26, 27, 1},
  }};
  // Gradient from #6e7dff at the bottom-left corner to #00b5e2 at the top-right.
  constexpr double kFrom[3] = {0x6e, 0x7d, 0xff};
  constexpr double kTo[3] = {0x00, 0xb5, 0xe2};

  Image image{};
  for (int py = 0; py < kSide; ++py) {
    for (int px = 0; px < kSide; ++px) {
      const double alpha = Coverage(tile, px, py);
      const double glyph = Coverage(chart, px, py);
      const double t = ((px + 0.5) + (kSide - py - 0.5)) / (2.0 * kSide);
      Pixel& pixel = image[static_cast<size_t>(py * kSide + px)];
      for (size_t c = 0; c < 3; ++c) {
        const double base = kFrom[c] + (kTo[c] - kFrom[c]) * t;
        pixel[c] = Channel(base + (255.0 - base) * glyph);
      }
      pixel[3] = Channel(alpha * 255.0);
    }
  }
  return image;
}

// The image as an .ico file holding one 32-bit bitmap and its mask.
std::string EncodeIco(const Image& image) {
  constexpr uint32_t kHeaderSize = 6, kEntrySize = 16, kInfoSize = 40;
  constexpr uint32_t kPixelBytes = kSide * kSide * 4;
  constexpr uint32_t kMaskBytes = kSide * kSide / 8;  // one bit a pixel; rows are 4-byte multiples
  constexpr uint32_t kImageBytes = kInfoSize + kPixelBytes + kMaskBytes;

  std::string out;
  out.reserve(kHeaderSize + kEntrySize + kImageBytes);
  // Icon directory: reserved, type 1 (icon), one image.
  PutU16(out, 0);
  PutU16(out, 1);
  PutU16(out, 1);
  // Directory entry: width, height, no palette, reserved, planes, bits, size, offset.
  out.push_back(static_cast<char>(kSide));
  out.push_back(static_cast<char>(kSide));
  out.push_back(0);
  out.push_back(0);
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, kImageBytes);
  PutU32(out, kHeaderSize + kEntrySize);
  // Bitmap header; the height counts the colour image and the mask together.
  PutU32(out, kInfoSize);
  PutU32(out, kSide);
  PutU32(out, kSide * 2);
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, 0);  // uncompressed
  PutU32(out, kPixelBytes + kMaskBytes);
  for (int i = 0; i < 4; ++i) PutU32(out, 0);  // resolution and palette: none

  std::array<uint8_t, kMaskBytes> mask{};
  // Rows are stored bottom-up, pixels as blue, green, red, alpha.
  for (int row = 0; row < kSide; ++row) {
    const int py = kSide - 1 - row;
    for (int px = 0; px < kSide; ++px) {
      const Pixel& pixel = image[static_cast<size_t>(py * kSide + px)];
      for (size_t c : {2, 1, 0, 3}) out.push_back(static_cast<char>(pixel[c]));
      // Older readers ignore alpha and use the mask: set means transparent.
      if (pixel[3] == 0) mask[static_cast<size_t>(row * kSide + px) / 8] |= 0x80 >> (px % 8);
    }
  }
  out.append(mask.begin(), mask.end());
  return out;
}

}  // namespace

const std::string& FaviconBytes() {
  static const std::string icon = EncodeIco(DrawIcon());
  return icon;
}

}  // namespace server
