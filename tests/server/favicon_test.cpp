/*
 * Checks the bytes from FaviconBytes against the layout of an icon file with one 32 by 32 image at
 * 32 bits per pixel. The first test reads header fields at fixed offsets, the second walks the
 * pixels and the one-bit mask stored after them.
 */
#include "server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace server {
namespace {

// Reads the low byte first, so the bytes 01 00 give 1. The cast to uint8_t stops a byte above 0x7f
// from being sign-extended where char is signed.
uint32_t U16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

TEST(Favicon, IsOneThirtyTwoBitIconImage) {
  const std::string& ico = FaviconBytes();
  // The offsets below are read unchecked, so a wrong size has to stop the test here. The sum is 22
  // + 40 + 32 * 32 * 4 + 32 * 4 = 4286.
  ASSERT_EQ(ico.size(), 4286u);

  struct Field {
    const char* what;
    uint32_t got, want;
  };
  const Field fields[] = {
      {"reserved", U16(ico, 0), 0},
      {"type icon", U16(ico, 2), 1},
      {"image count", U16(ico, 4), 1},
      {"entry width", static_cast<uint8_t>(ico[6]), 32},
      {"entry height", static_cast<uint8_t>(ico[7]), 32},
      {"palette size", static_cast<uint8_t>(ico[8]), 0},
      {"entry planes", U16(ico, 10), 1},
      {"entry bits", U16(ico, 12), 32},
      {"image bytes", U32(ico, 14), 4264},
      {"image offset", U32(ico, 18), 22},
      {"header size", U32(ico, 22), 40},
      {"bitmap width", U32(ico, 26), 32},
      {"bitmap height (image and mask)", U32(ico, 30), 64},
      {"bitmap planes", U16(ico, 34), 1},
      {"bitmap bits", U16(ico, 36), 32},
      {"compression", U32(ico, 38), 0},
  };
  for (const auto& f : fields) EXPECT_EQ(f.got, f.want) << f.what;
  EXPECT_EQ(U32(ico, 14) + U32(ico, 18), ico.size());
}

TEST(Favicon, CornersAreTransparentAndTheMaskAgrees) {
  const std::string& ico = FaviconBytes();
  constexpr size_t kPixels = 22 + 40;
  constexpr size_t kMask = kPixels + 32 * 32 * 4;
  const auto alpha = [&](int row, int col) {
    // Alpha is the last of a pixel's four bytes: row 0, column 31 is at 62 + 124 + 3 = 189.
    return static_cast<uint8_t>(ico[kPixels + static_cast<size_t>(row * 32 + col) * 4 + 3]);
  };
  const auto masked = [&](int row, int col) {
    // A mask row takes 4 bytes with the leftmost pixel in the high bit, so column 10 is bit 0x20
    // of the second byte.
    return (static_cast<uint8_t>(ico[kMask + static_cast<size_t>(row * 4 + col / 8)]) &
            (0x80 >> (col % 8))) != 0;
  };
  // Rows are stored bottom-up: row 0 is the bottom of the picture.
  for (auto [row, col] : {std::pair{0, 0}, {0, 31}, {31, 0}, {31, 31}}) {
    EXPECT_EQ(alpha(row, col), 0) << row << "," << col;
  }
  EXPECT_EQ(alpha(16, 16), 255);
  int opaque = 0, white = 0;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      // Only fully transparent pixels may be masked; a partly transparent one must not be.
      EXPECT_EQ(masked(row, col), alpha(row, col) == 0) << row << "," << col;
      opaque += alpha(row, col) == 255;
      const size_t at = kPixels + static_cast<size_t>(row * 32 + col) * 4;
      white += ico.compare(at, 4, "\xff\xff\xff\xff") == 0;
    }
  }
  EXPECT_GT(opaque, 700);  // a tile that fills most of the square
  EXPECT_GT(white, 60);    // with a white glyph on it
}

}  // namespace
}  // namespace server
