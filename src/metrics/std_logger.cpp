#include "metrics/std_logger.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <memory>

#include "platform/core/one_shot.h"
#include "platform/core/queued_writer.h"
#include "platform/core/write_all.h"

namespace metrics {

namespace {

using Reached = platform::OneShot<bool>;

// Whether `mark` is reached before `deadline`.
boost::asio::awaitable<bool> reachedBy(std::shared_ptr<Reached> mark,
                                       std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  timer.async_wait([mark](const boost::system::error_code&) { mark->Set(false); });
  const bool reached = co_await mark->Wait();
  timer.cancel();
  co_return reached;
}

// A standard stream written from a thread of its own, so that a stream nobody
// drains (a pipe whose reader has stopped) never holds up a scrape; nowhere
// is left to report a failed write to.
platform::QueuedWriter::Output StreamOutput(int fd) {
  return [fd](std::string_view text) { (void)platform::WriteAll(fd, text); };
}

// A mark queued behind the texts so far, the report of drops included; none
// when the queue refuses it.
std::shared_ptr<Reached> Mark(platform::QueuedWriter& stream) {
  stream.ReportDrops();
  auto mark = std::make_shared<Reached>();
  if (!stream.Post([mark] { mark->Set(true); })) return nullptr;
  return mark;
}

}  // namespace

std::string FormatStdLogLine(std::chrono::system_clock::time_point now, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

StdLogger::StdLogger(int err_fd, int out_fd)
    : err_(std::make_unique<platform::QueuedWriter>(
          StreamOutput(err_fd),
          [](size_t dropped) {
            return FormatStdLogLine(
                std::chrono::system_clock::now(),
                fmt::format("Dropped {} log lines while standard error was not draining", dropped));
          })),
      out_(std::make_unique<platform::QueuedWriter>(StreamOutput(out_fd), [](size_t dropped) {
        return fmt::format("Dropped {} texts while standard output was not draining\n", dropped);
      })) {}

StdLogger::~StdLogger() = default;

void StdLogger::Log(std::string_view message) {
  err_->Write(FormatStdLogLine(std::chrono::system_clock::now(), message));
}

void StdLogger::WriteStdout(std::string_view text) { out_->Write(std::string(text)); }

bool StdLogger::Flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool err = err_->Flush(timeout);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return out_->Flush(std::max(left, std::chrono::milliseconds(0))) && err;
}

}  // namespace metrics

namespace metrics {

boost::asio::awaitable<bool> StdLogger::FlushAsync(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto err = Mark(*err_);
  auto out = Mark(*out_);
  const bool err_out = err && co_await reachedBy(err, deadline);
  const bool out_out = out && co_await reachedBy(out, deadline);
  co_return err_out&& out_out;
}

}  // namespace metrics
