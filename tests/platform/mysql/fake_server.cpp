#include "fake_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform::mysql::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string Packet(uint8_t sequence, std::string_view payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>(sequence);
  out += payload;
  return out;
}

// A protocol-10 greeting naming `plugin` as the authentication method.
std::string Greeting(std::string_view plugin) {
  const uint32_t caps = 0x1 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x80000 | 0x200000;
  std::string g;
  g += '\x0a';
  g += std::string_view("5.7.99-fake\0", 12);
  g += std::string_view("\x07\0\0\0", 4);  // connection id
  g += "abcdefgh";
  g += '\0';
  g += static_cast<char>(caps & 0xff);
  g += static_cast<char>((caps >> 8) & 0xff);
  g += '\x2d';  // utf8mb4_general_ci
  g += std::string_view("\x02\0", 2);
  g += static_cast<char>((caps >> 16) & 0xff);
  g += static_cast<char>((caps >> 24) & 0xff);
  g += '\x15';  // scramble length 21
  g += std::string(10, '\0');
  g += std::string_view("ijklmnopqrst\0", 13);
  g += plugin;
  g += '\0';
  return g;
}

}  // namespace

struct FakeServer::Impl {
  explicit Impl(Script s)
      : script(s), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> Serve(tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      ++accepted;
      ++open;
      most = std::max(most, open);
    }
    if (script == Script::kClearPasswordGreeting) {
      co_await asio::async_write(socket, asio::buffer(Packet(0, Greeting("mysql_clear_password"))),
                                 kNoThrow);
    } else if (script == Script::kSwitchToClearPassword) {
      co_await asio::async_write(socket, asio::buffer(Packet(0, Greeting("mysql_native_password"))),
                                 kNoThrow);
      // The client's reply, then a switch to the clear-text method.
      char header[4];
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kNoThrow);
      if (!ec) {
        const size_t length = static_cast<uint8_t>(header[0]) |
                              (static_cast<uint8_t>(header[1]) << 8) |
                              (static_cast<uint8_t>(header[2]) << 16);
        std::string body(length, '\0');
        co_await asio::async_read(socket, asio::buffer(body), kNoThrow);
        Record(std::string_view(header, 4));
        Record(body);
        std::string request = "\xfe";
        request += std::string_view("mysql_clear_password\0", 21);
        co_await asio::async_write(
            socket, asio::buffer(Packet(static_cast<uint8_t>(header[3] + 1), request)), kNoThrow);
      }
    }
    // Whatever else comes, until the client hangs up.
    for (;;) {
      char buffer[4096];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) break;
      Record(std::string_view(buffer, n));
    }
    std::lock_guard lock(mutex);
    --open;
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  void Record(std::string_view bytes) {
    std::lock_guard lock(mutex);
    received += bytes;
  }

  Script script;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  int accepted = 0;
  int open = 0;
  int most = 0;
  std::string received;
};

FakeServer::FakeServer(Script script) : impl_(std::make_unique<Impl>(script)) {
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeServer::~FakeServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

int FakeServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int FakeServer::most_at_once() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most;
}

std::string FakeServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace platform::mysql::testing
