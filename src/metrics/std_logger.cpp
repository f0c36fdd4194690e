#include "metrics/std_logger.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <functional>
#include <mutex>

#include "platform/core/background_queue.h"
#include "platform/core/one_shot.h"
#include "platform/core/write_all.h"

namespace metrics {

namespace {

using Reached = platform::OneShot<bool>;

// A text on its way out, or a mark that wakes a flush once the texts queued
// before it are out.
struct Queued {
  std::string text;
  std::shared_ptr<Reached> reached;
  size_t size() const { return text.size(); }
};

// Whether `mark` is reached before `deadline`.
boost::asio::awaitable<bool> reachedBy(std::shared_ptr<Reached> mark,
                                       std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  timer.async_wait([mark](const boost::system::error_code&) { mark->Set(false); });
  const bool reached = co_await mark->Wait();
  timer.cancel();
  co_return reached;
}

}  // namespace

// A standard stream written from a thread of its own, so that a stream nobody
// drains (a pipe whose reader has stopped) never holds up a scrape. While it
// is stuck, texts beyond a bounded queue are dropped and counted; the count
// goes out in front of the next text that fits.
class QueuedStream {
 public:
  using Report = std::function<std::string(size_t dropped)>;
  QueuedStream(int fd, Report report)
      : report_(std::move(report)),
        // Nowhere is left to report a failed write to.
        queue_(std::make_unique<platform::BackgroundQueue<Queued>>([fd](Queued& item) {
          if (!item.text.empty()) (void)platform::WriteAll(fd, item.text);
          if (item.reached) item.reached->Set(true);
        })) {}

  // Waits while the stream takes texts, not once it is stuck: a stuck
  // stream's thread is left to end with the process, its queue with it.
  ~QueuedStream() {
    QueueDropReport();
    if (!queue_->Drain(std::chrono::seconds(5))) (void)queue_.release();
  }

  void Write(std::string text) {
    std::lock_guard lock(mu_);
    if (dropped_ > 0) text.insert(0, report_(dropped_));
    if (queue_->TryPush(Queued{std::move(text), nullptr})) {
      dropped_ = 0;
    } else {
      ++dropped_;
    }
  }

  bool Flush(std::chrono::milliseconds timeout) {
    QueueDropReport();
    return queue_->Flush(timeout);
  }

  // A mark queued behind the texts so far; none when the queue refuses it.
  std::shared_ptr<Reached> Mark() {
    QueueDropReport();
    auto mark = std::make_shared<Reached>();
    std::lock_guard lock(mu_);
    if (!queue_->TryPush(Queued{"", mark})) return nullptr;
    return mark;
  }

 private:
  void QueueDropReport() {
    std::lock_guard lock(mu_);
    if (dropped_ > 0 && queue_->TryPush(Queued{report_(dropped_), nullptr})) dropped_ = 0;
  }

  const Report report_;
  std::mutex mu_;  // order of the texts, and the count
  size_t dropped_ = 0;
  std::unique_ptr<platform::BackgroundQueue<Queued>> queue_;
};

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
    : err_(std::make_unique<QueuedStream>(
          err_fd,
          [](size_t dropped) {
            return FormatStdLogLine(
                std::chrono::system_clock::now(),
                fmt::format("Dropped {} log lines while standard error was not draining", dropped));
          })),
      out_(std::make_unique<QueuedStream>(out_fd, [](size_t dropped) {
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
  auto err = err_->Mark();
  auto out = out_->Mark();
  const bool err_out = err && co_await reachedBy(err, deadline);
  const bool out_out = out && co_await reachedBy(out, deadline);
  co_return err_out&& out_out;
}

}  // namespace metrics
