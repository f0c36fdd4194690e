/*
 * Lets tests gather, build metrics and decompress data with plain synchronous calls. Const makes
 * metrics, FixedCollector hands them to a registry and GatherNow runs the gathering, so a test
 * needs no event loop of its own. Gunzip and Unzstd check the compressed data with expectations
 * while unpacking it.
 */
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exposition/collector.h"
#include "platform/exposition/metric.h"
#include "platform/exposition/registry.h"
#include "support/result_matchers.h"

namespace platform::exposition::testing {

// Runs one gathering to completion on a private io_context.
inline GatherResult GatherNow(const Registry& registry) {
  boost::asio::io_context io;
  std::optional<GatherResult> out;
  boost::asio::co_spawn(io, registry.Gather(), [&](std::exception_ptr e, GatherResult g) {
    // Rethrowing in the handler sends the exception out of io.run() and so out of GatherNow to the
    // calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(g);
  });
  // Returns once no work is left, that is after the handler has filled out.
  io.run();
  return std::move(out.value());
}

// Emits a fixed list of metrics on every call.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<Metric> metrics) : metrics_(std::move(metrics)) {}
  boost::asio::awaitable<void> Collect(MetricSink& out) override {
    // Passes each metric as const, so the list stays intact for the next gathering.
    for (const Metric& m : metrics_) out.Put(m);
    co_return;
  }

 private:
  std::vector<Metric> metrics_;
};

inline Metric Const(const Desc& desc, ValueType type, double value,
                    const std::vector<std::string>& label_values = {}) {
  Result<Metric> m = NewConstMetric(desc, type, value, label_values);
  EXPECT_THAT(m, platform::testing::IsOk());
  return std::move(m.value());
}

inline std::string Gunzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);  // gzip wrapper only
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Truncated input cannot loop forever: without progress, inflate returns Z_BUF_ERROR, which ends
  // the loop and fails the check below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip stream incomplete or corrupt";
  // inflate stops at the end of the first gzip member, so bytes after it remain counted in
  // avail_in.
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
  return out;
}

inline std::string Unzstd(std::string_view data) {
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(static_cast<size_t>(size), '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // On failure n is an error code, not a length, so the result is emptied.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace platform::exposition::testing
