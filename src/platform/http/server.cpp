/*
 * Listens on a TCP address, accepts connections and runs a session for each until it is shut down.
 * Listen must succeed before Serve, which runs the accept loop on the server's strand, while each
 * accepted socket gets a strand of its own. Shutdown marks the connection set as closing, closes
 * the acceptor and waits for the set to empty or the deadline to pass; the loop checks that mark
 * around each accept.
 */
#include "platform/http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/duration.h"
#include "platform/core/no_throw.h"
#include "platform/http/listen_address.h"
#include "platform/http/report_gate.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using platform::kNoThrow;

std::unexpected<platform::Error> ServerClosed() {
  return Fail(platform::ErrorCode::kClosed, "{}", kServerClosedMessage);
}

// Accept failures come back at every retry while they last (at the open-file
// limit, every few milliseconds at first); one report a second is enough.
constexpr auto kAcceptErrorReportInterval = std::chrono::seconds(1);

// Accept failures that pass when some connections close.
bool IsTemporary(const error_code& ec) {
  // no_descriptors is the process's own limit on open files; the system-wide one, ENFILE, is built
  // by hand from the system category. connection_aborted concerns only a client that left before
  // it was accepted.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

bool IsServerClosed(const platform::Error& err) {
  return err.code() == platform::ErrorCode::kClosed;
}

// Shared with the accept loop and the sessions, so that neither depends on the
// Server object outliving them. The acceptor is only touched on `strand`.
struct Server::State {
  State(asio::io_context& io, Handler handler)
      : ctx(io),
        strand(asio::make_strand(io)),
        acceptor(strand),
        shared(std::make_shared<SessionShared>()) {
    shared->handler = std::move(handler);
  }

  asio::io_context& ctx;
  // Declared before `acceptor`, which is constructed from it.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<SessionShared> shared;
};

namespace {

// The end of a shutdown: the last connection has closed, or the deadline came
// first. Touched only on the server's strand.
struct DrainedEvent {
  DrainedEvent(asio::strand<asio::io_context::executor_type> strand,
               std::chrono::steady_clock::time_point deadline)
      : timer(strand, deadline) {}

  // Ends the wait early by cancelling the timer; the flag is what tells this from the deadline.
  void Raise() {
    raised = true;
    timer.cancel();
  }

  asio::steady_timer timer;  // expires at the deadline
  bool raised = false;
};

// Whether the connections were all closed before the deadline.
asio::awaitable<bool> WaitDrained(std::shared_ptr<DrainedEvent> event) {
  // Cancelling a timer wakes only a wait already pending, so a Raise that came earlier is known by
  // the flag alone. Both run on the strand, so none can slip in between this test and the wait.
  if (!event->raised) co_await event->timer.async_wait(kNoThrow);
  co_return event->raised;
}

// Returns only with an error: kClosed after a shutdown, otherwise the reason why accepting cannot
// go on.
asio::awaitable<Result<void>> AcceptLoop(std::shared_ptr<Server::State> state,
                                         std::string address) {
  auto& connections = state->shared->connections;
  // The acceptor is closed both before Listen and after Shutdown; the connection set tells which.
  if (!state->acceptor.is_open()) {
    if (connections.shutting_down()) co_return ServerClosed();
    co_return Fail("http: Serve called before Listen");
  }
  asio::steady_timer backoff_timer(state->strand);
  std::chrono::milliseconds backoff{0};
  ReportGate report_gate(kAcceptErrorReportInterval);
  for (;;) {
    if (connections.shutting_down()) co_return ServerClosed();
    // A strand for each connection keeps its handlers from overlapping while different connections
    // run in parallel.
    tcp::socket socket(asio::make_strand(state->ctx));
    auto [ec] = co_await state->acceptor.async_accept(socket, kNoThrow);
    // Looked at before `ec`, because Shutdown closes the acceptor and so makes the pending accept
    // fail; that failure must be reported as a closed server, not as an accept error.
    if (connections.shutting_down()) co_return ServerClosed();
    if (ec && IsTemporary(ec)) {
      // Waits 5 ms, then 10, 20 and so on to 640, then 1 s each time, since 1280 is capped. A
      // successful accept starts it over.
      backoff = std::min<std::chrono::milliseconds>(
          backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
          std::chrono::seconds(1));
      // The optional decides whether to report, not the count, which is 0 for the first error. If
      // accepts fail at once, errors at 0, 5, 15, 35, 75, 155, 315, 635 and 1275 ms give a line at
      // 0 and one at 1275 with "7 more".
      if (const auto held_back = report_gate.Admit(std::chrono::steady_clock::now())) {
        std::string line = fmt::format("http: Accept error: {}; retrying in {}", ec.message(),
                                       FormatDuration(backoff));
        if (*held_back > 0) {
          line += fmt::format(" ({} more since the last report)", *held_back);
        }
        state->shared->LogError(line);
      }
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(kNoThrow);
      continue;
    }
    if (ec) co_return Fail("accept tcp {}: {}", address, ec.message());
    backoff = backoff.zero();
    // Replies are written whole; waiting to coalesce them only delays the
    // client (a TLS 1.3 reply after the handshake sat out a delayed ACK).
    error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);

    auto conn = std::make_shared<Connection>(std::move(socket));
    // Shutdown may begin on another thread after the check above; the set then refuses the
    // connection and no session starts.
    if (!connections.Add(conn)) co_return ServerClosed();
    // Taken beforehand because `conn` is moved from in the call below, whose arguments are
    // evaluated in no fixed order.
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, RunSession(std::move(conn), state->shared),
                   [shared = state->shared](std::exception_ptr e) {
                     // An exception that escapes a session arrives here, is logged and ends that
                     // connection only; the accept loop goes on.
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       shared->LogError(fmt::format("http: connection ended: {}", ex.what()));
                     } catch (...) {
                       shared->LogError("http: connection ended: unknown exception");
                     }
                   });
  }
}

}  // namespace

Server::Server(asio::io_context& ctx, std::string address, Handler handler)
    : ctx_(ctx),
      address_(std::move(address)),
      state_(std::make_shared<State>(ctx, std::move(handler))) {}

Server::~Server() = default;

// This and the setters below write to state shared with the sessions and take no lock, so call
// them before Serve.
void Server::SetErrorLog(ErrorLog log) { state_->shared->error_log = std::move(log); }

void Server::SetDebugLog(ErrorLog log) { state_->shared->debug_log = std::move(log); }

void Server::SetWebConfig(std::shared_ptr<WebConfigStore> web) {
  state_->shared->web = std::move(web);
}

const std::shared_ptr<WebConfigStore>& Server::web_config() const { return state_->shared->web; }

Result<void> Server::Listen() {
  if (state_->acceptor.is_open()) return Fail("listen tcp {}: already listening", address_);
  auto hp = SplitHostPort(address_);
  if (!hp) return Fail(hp.error().Wrap("listen tcp"));
  auto endpoint = ResolveListenEndpoint(ctx_, *hp);
  if (!endpoint) return Fail(endpoint.error().Wrap("listen tcp"));

  // Closing the acceptor makes is_open() false again, so after a failed step Listen can be retried
  // and Serve does not take a half-prepared acceptor for a listening one.
  const auto fail = [&](std::string_view step, const error_code& ec) {
    error_code ignored;
    state_->acceptor.close(ignored);
    return Fail("listen tcp {}: {}: {}", address_, step, ec.message());
  };
  auto& acceptor = state_->acceptor;
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec && hp->host.empty()) {
    // No IPv6 on this system: every interface means every IPv4 one.
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (hp->host.empty() && endpoint->address().is_v6()) {
    // Lets the one IPv6 socket take IPv4 clients as well, whatever the system's default; it has to
    // be set before bind.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  // Also before bind, which it affects: a restarted server can take its port while old connections
  // still sit in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Asked of the system rather than copied from `endpoint`: with port 0 the real port is chosen at
  // bind.
  local_ = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  return {};
}

asio::awaitable<Result<void>> Server::Serve() {
  // Moves the loop onto the strand whatever executor the caller runs on, as the acceptor may be
  // touched only there.
  co_return co_await asio::co_spawn(state_->strand, AcceptLoop(state_, address_),
                                    asio::use_awaitable);
}

asio::awaitable<Result<void>> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  // Raised, on the server's strand, when the last connection has closed.
  auto drained = std::make_shared<DrainedEvent>(state->strand, deadline);
  // The callback runs on whichever thread removes the last connection, so it posts Raise to the
  // strand that owns the event.
  state->shared->connections.BeginShutdown(
      [strand = state->strand, drained] { asio::post(strand, [drained] { drained->Raise(); }); });
  // Comes after BeginShutdown, so that the accept loop, woken by the close, already finds the set
  // shutting down.
  asio::post(state->strand, [state] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
  const bool in_time =
      co_await asio::co_spawn(state->strand, WaitDrained(drained), asio::use_awaitable);
  // Connections still active at the deadline are not closed here; the caller learns only that they
  // remained.
  if (!in_time) co_return Fail(platform::ErrorCode::kTimedOut, "context deadline exceeded");
  co_return Result<void>{};
}

}  // namespace platform::http
