/*
 * Compresses a complete body in one call per format, with no streaming and no state kept between
 * calls. Each helper allocates the library's worst-case output size up front, compresses into it,
 * then cuts the string to the bytes produced. Library failures come back as an error Result.
 */
#include "platform/exposition/compress.h"

#include <zlib.h>
#include <zstd.h>

namespace platform::exposition {

namespace {

constexpr int kZstdLevel = 1;

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper instead of zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("gzip: cannot initialise: {}", zs.msg != nullptr ? zs.msg : "unknown error");
  }
  // The bound depends on the settings given to deflateInit2, so it is asked for after that call.
  // It leaves room for a single deflate with Z_FINISH to complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  // Checked after deflateEnd so that the failure path also frees the stream.
  if (rc != Z_STREAM_END) return Fail("gzip: deflate failed with code {}", rc);
  out.resize(written);
  return out;
}

Result<std::string> Zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), kZstdLevel);
  if (ZSTD_isError(n)) return Fail("zstd: {}", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace

Result<std::string> Compress(std::string data, Encoding encoding) {
  switch (encoding) {
    case Encoding::Identity:
      return data;
    case Encoding::Gzip:
      return Gzip(data);
    case Encoding::Zstd:
      return Zstd(data);
  }
  return data;
}

}  // namespace platform::exposition
