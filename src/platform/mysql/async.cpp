#include "platform/mysql/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kIoEvents = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;

// A descriptor the connector owns, watched by the reactor for one wait.
// Released, never closed, however the wait ends.
class BorrowedSocket {
 public:
  BorrowedSocket(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
  ~BorrowedSocket() { descriptor_.release(); }
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;

  asio::posix::stream_descriptor& get() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

asio::awaitable<int> WaitOne(asio::posix::stream_descriptor& socket,
                             asio::posix::descriptor_base::wait_type type, int event) {
  auto [ec] = co_await socket.async_wait(type, kNoThrow);
  // On an error, the connector's own read or write finds out what went wrong.
  std::ignore = ec;
  co_return event;
}

// Waits until the socket is ready for one of the asked-for events.
asio::awaitable<int> WaitIo(asio::posix::stream_descriptor& socket, int io) {
  using Wait = asio::posix::descriptor_base;
  const bool read = io & MYSQL_WAIT_READ;
  const bool write = io & MYSQL_WAIT_WRITE;
  if (read && write) {
    auto got = co_await (WaitOne(socket, Wait::wait_read, MYSQL_WAIT_READ) ||
                         WaitOne(socket, Wait::wait_write, MYSQL_WAIT_WRITE));
    co_return std::visit([](int e) { return e; }, got);
  }
  if (read) co_return co_await WaitOne(socket, Wait::wait_read, MYSQL_WAIT_READ);
  if (write) co_return co_await WaitOne(socket, Wait::wait_write, MYSQL_WAIT_WRITE);
  co_return co_await WaitOne(socket, Wait::wait_error, MYSQL_WAIT_EXCEPT);
}

}  // namespace

asio::awaitable<int> WaitForEvents(MYSQL* mysql, int mask, Deadline* deadline) {
  auto executor = co_await asio::this_coro::executor;

  auto limit = Clock::time_point::max();
  if (mask & MYSQL_WAIT_TIMEOUT) {
    limit = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
  }
  bool ours = false;
  if (deadline != nullptr) {
    // Once our deadline has passed, every further wait of the exchange ends at
    // once, so a failing connector winds down without waiting again.
    if (deadline->expired || deadline->at <= Clock::now()) {
      deadline->expired = true;
      co_return MYSQL_WAIT_TIMEOUT;
    }
    if (deadline->at < limit) {
      limit = deadline->at;
      ours = true;
    }
  }

  const int io = mask & kIoEvents;
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if (io == 0 || fd < 0) {
    if (limit == Clock::time_point::max()) co_return io;  // nothing to wait for
    asio::steady_timer timer(executor, limit);
    co_await timer.async_wait(kNoThrow);
    if (ours) deadline->expired = true;
    co_return MYSQL_WAIT_TIMEOUT;
  }

  BorrowedSocket socket(executor, fd);
  if (limit == Clock::time_point::max()) co_return co_await WaitIo(socket.get(), io);

  asio::steady_timer timer(executor, limit);
  auto got = co_await (WaitIo(socket.get(), io) || timer.async_wait(kNoThrow));
  if (got.index() == 0) co_return std::get<0>(got);
  if (ours) deadline->expired = true;
  co_return MYSQL_WAIT_TIMEOUT;
}

}  // namespace platform::mysql
