#include "platform/mysql/async.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "platform/core/no_throw.h"

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
using WaitType = asio::posix::descriptor_base::wait_type;

using platform::kNoThrow;
constexpr int kIoEvents = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;

// A descriptor the connector owns, watched by the reactor for one wait.
// Released, never closed, however the wait ends.
class BorrowedSocket {
 public:
  BorrowedSocket(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
  ~BorrowedSocket() { descriptor_.release(); }
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;

  Descriptor& get() { return descriptor_; }

 private:
  Descriptor descriptor_;
};

asio::awaitable<int> WaitOne(Descriptor& socket, WaitType type, int event) {
  auto [ec] = co_await socket.async_wait(type, kNoThrow);
  // On an error, the connector's own read or write finds out what went wrong.
  std::ignore = ec;
  co_return event;
}

// Waits until the socket is ready for one of the asked-for events.
asio::awaitable<int> WaitIo(Descriptor& socket, int io) {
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

// Waits for `io` on `socket`, or until `limit`; MYSQL_WAIT_TIMEOUT when the
// limit came first.
asio::awaitable<int> WaitIoUntil(Descriptor& socket, int io, Clock::time_point limit) {
  if (limit == Clock::time_point::max()) co_return co_await WaitIo(socket, io);
  asio::steady_timer timer(socket.get_executor(), limit);
  auto got = co_await (WaitIo(socket, io) || timer.async_wait(kNoThrow));
  if (got.index() == 0) co_return std::get<0>(got);
  co_return MYSQL_WAIT_TIMEOUT;
}

}  // namespace

SocketWatch::SocketWatch(const asio::any_io_executor& executor) : duplicate_(executor) {}

SocketWatch::~SocketWatch() { Reset(); }

void SocketWatch::Reset() {
  if (duplicate_.is_open()) {
    boost::system::error_code ignored;
    // Our own descriptor: the registration is removed, then it is closed.
    duplicate_.close(ignored);
  }
  source_ = -1;
}

bool SocketWatch::Watch(int fd) {
  if (fd == source_ && duplicate_.is_open()) return true;
  if (fd < 0) return false;
  Reset();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  boost::system::error_code ec;
  duplicate_.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return false;
  }
  source_ = fd;
  return true;
}

asio::awaitable<int> SocketWatch::Wait(MYSQL* mysql, int mask, Deadline* deadline) {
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
  int events = 0;
  if (io == 0 || fd < 0) {
    if (limit == Clock::time_point::max()) co_return io;  // nothing to wait for
    asio::steady_timer timer(duplicate_.get_executor(), limit);
    co_await timer.async_wait(kNoThrow);
    events = MYSQL_WAIT_TIMEOUT;
  } else if ((io & MYSQL_WAIT_WRITE) == 0 && Watch(fd)) {
    events = co_await WaitIoUntil(duplicate_, io, limit);
  } else {
    BorrowedSocket socket(duplicate_.get_executor(), fd);
    events = co_await WaitIoUntil(socket.get(), io, limit);
  }
  if (events == MYSQL_WAIT_TIMEOUT && ours) deadline->expired = true;
  co_return events;
}

}  // namespace platform::mysql
