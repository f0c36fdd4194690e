#include "platform/http/basic_auth.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::http::BasicAuth;

// bcrypt at cost 4, made with the system's crypt: alice's password is
// "secret", carol's "pa:ss".
const std::map<std::string, std::string> kUsers = {
    {"alice", "$2b$04$Awthb3HSAGjsaQK0tNkZbeBpGA55Y0E/fWtR8Iq14Y6mfccJw1.j2"},
    {"carol", "$2b$04$SwBpJQUHVb/ifgx/hxwfI.yEG6MT6a6HV7NUKXRfh4Qbfigoyx8xO"},
};

struct Outcome {
  bool ok = false;
  bool resumed_on_strand = false;
};

asio::awaitable<Outcome> CheckOnStrand(BasicAuth& auth, std::string value,
                                       asio::strand<asio::io_context::executor_type> strand) {
  Outcome o;
  o.ok = co_await auth.Check(std::move(value)) == BasicAuth::Verdict::kAllowed;
  o.resumed_on_strand = strand.running_in_this_thread();
  co_return o;
}

// Runs one check from a strand of a one-thread io_context, as a session does.
class BasicAuthTest : public ::testing::Test {
 protected:
  Outcome Check(std::string value) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto done =
        asio::co_spawn(strand, CheckOnStrand(auth_, std::move(value), strand), asio::use_future);
    io.run();
    return done.get();
  }

  BasicAuth auth_{kUsers};
};

TEST_F(BasicAuthTest, AcceptsOnlyAUserWithItsPassword) {
  struct Case {
    const char* header;
    bool ok;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true},       // alice:secret
      {"basic YWxpY2U6c2VjcmV0", true},       // the scheme in any case
      {"Basic Y2Fyb2w6cGE6c3M=", true},       // carol:pa:ss, split at the first colon
      {"Basic YWxpY2U6d3Jvbmc=", false},      // alice:wrong
      {"Basic Ym9iOnNlY3JldA==", false},      // bob:secret, no such user
      {"Basic YWxpY2U6", false},              // alice with no password
      {"Basic OnNlY3JldA==", false},          // no user
      {"Basic YWxpY2U6c2VjcmV0AHg=", false},  // "secret\0x": crypt would stop at the NUL
      {"Basic YWxpY2VzZWNyZXQ=", false},      // no colon
      {"Basic YWxpY2U6c2VjcmV0=", false},     // bad padding
      {"Basic YWxpY2U6c2Vjc!V0", false},      // not base 64
      {"Bearer YWxpY2U6c2VjcmV0", false},
      {"BasicYWxpY2U6c2VjcmV0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const Outcome o = Check(c.header);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_TRUE(o.resumed_on_strand);
  }
}

// A scraper's repeated credentials cost one bcrypt, and so does a repeated
// wrong password; a stranger costs a hash like anyone.
TEST_F(BasicAuthTest, RemembersResultsByPasswordNotByUser) {
  ASSERT_TRUE(Check("Basic YWxpY2U6c2VjcmV0").ok);
  EXPECT_EQ(auth_.hashes(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Check("Basic YWxpY2U6c2VjcmV0").ok);
  EXPECT_EQ(auth_.hashes(), 1u);

  EXPECT_FALSE(Check("Basic YWxpY2U6d3Jvbmc=").ok);
  EXPECT_FALSE(Check("Basic YWxpY2U6d3Jvbmc=").ok);
  EXPECT_EQ(auth_.hashes(), 2u);
  EXPECT_FALSE(Check("Basic YWxpY2U6V3Jvbmc=").ok);  // alice:Wrong
  EXPECT_EQ(auth_.hashes(), 3u);

  EXPECT_FALSE(Check("Basic Ym9iOnNlY3JldA==").ok);
  EXPECT_EQ(auth_.hashes(), 4u);
  EXPECT_FALSE(Check("Basic YWxpY2VzZWNyZXQ=").ok);  // malformed: nothing to hash
  EXPECT_EQ(auth_.hashes(), 4u);
}

// A changed hash forgets what was remembered against the old one, and only
// for that user.
TEST_F(BasicAuthTest, NewUsersForgetResultsOfChangedHashesOnly) {
  ASSERT_TRUE(Check("Basic YWxpY2U6c2VjcmV0").ok);  // alice:secret
  ASSERT_TRUE(Check("Basic Y2Fyb2w6cGE6c3M=").ok);  // carol:pa:ss
  ASSERT_EQ(auth_.hashes(), 2u);
  // alice now has carol's hash, so her password is "pa:ss".
  auth_.SetUsers({{"alice", kUsers.at("carol")}, {"carol", kUsers.at("carol")}});
  EXPECT_FALSE(Check("Basic YWxpY2U6c2VjcmV0").ok);
  EXPECT_EQ(auth_.hashes(), 3u);
  EXPECT_TRUE(Check("Basic YWxpY2U6cGE6c3M=").ok);  // alice:pa:ss
  EXPECT_TRUE(Check("Basic Y2Fyb2w6cGE6c3M=").ok);  // still remembered
  EXPECT_EQ(auth_.hashes(), 4u);
  auth_.SetUsers({{"carol", kUsers.at("carol")}});
  EXPECT_FALSE(Check("Basic YWxpY2U6cGE6c3M=").ok);  // alice is gone
}

// Whatever the users' costs, every check that hashes does the work of the
// most expensive hash, so that neither time nor load tells users apart from
// strangers.
TEST(BasicAuthCostTest, EveryCheckCostsWhatTheDearestHashCosts) {
  // dave's password is "x" at cost 6; alice's hash is of cost 4.
  BasicAuth auth({{"alice", kUsers.at("alice")},
                  {"dave", "$2b$06$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu"}});
  asio::io_context io;
  auto strand = asio::make_strand(io);
  unsigned long long before = 0;
  for (const char* header : {"Basic YWxpY2U6d3Jvbmc=",     // alice:wrong, cost 4
                             "Basic ZGF2ZTp3cm9uZw==",     // dave:wrong, cost 6
                             "Basic Ym9iOnNlY3JldA==",     // bob, unknown
                             "Basic YWxpY2U6c2VjcmV0"}) {  // alice:secret, right
    SCOPED_TRACE(header);
    auto done = asio::co_spawn(strand, CheckOnStrand(auth, header, strand), asio::use_future);
    io.restart();
    io.run();
    done.get();
    EXPECT_EQ(auth.work() - before, 1u << 6);
    before = auth.work();
  }
}

asio::awaitable<BasicAuth::Verdict> Verdict(BasicAuth& auth, std::string value,
                                            std::shared_ptr<const platform::http::CloseSignal> c) {
  co_return co_await auth.Check(std::move(value), std::move(c));
}

// The hashing queue holds a few checks; more are refused at once as busy,
// and a queued check whose client has gone is dropped unhashed.
TEST(BasicAuthQueueTest, BoundsTheQueueAndDropsChecksOfClosedConnections) {
  const std::string slow = "$2b$10$71pYJhVlB643nc1R3peEQ.m5kAWsiQ8AwRGmG1WwZIdA/SqtF9OpS";
  BasicAuth auth({{"alice", slow}}, {.threads = 1, .queued = 2});
  asio::io_context io;
  std::vector<std::future<BasicAuth::Verdict>> checks;
  for (int i = 0; i < 8; ++i) {
    // alice with passwords "p0" to "p7": nothing remembered helps.
    const char* const b64[] = {"YWxpY2U6cDA=", "YWxpY2U6cDE=", "YWxpY2U6cDI=", "YWxpY2U6cDM=",
                               "YWxpY2U6cDQ=", "YWxpY2U6cDU=", "YWxpY2U6cDY=", "YWxpY2U6cDc="};
    checks.push_back(asio::co_spawn(io, Verdict(auth, std::string("Basic ") + b64[i], nullptr),
                                    asio::use_future));
  }
  io.run();
  int busy = 0, refused = 0;
  for (auto& f : checks) {
    const auto v = f.get();
    busy += v == BasicAuth::Verdict::kBusy;
    refused += v == BasicAuth::Verdict::kRefused;
  }
  // One running and two waiting at most; the first two always fit.
  EXPECT_GE(busy, 5);
  EXPECT_GE(refused, 2);
  EXPECT_EQ(auth.hashes(), static_cast<unsigned long>(refused));

  auto gone = platform::http::CloseSignal::New();
  gone->Fire();
  auto dropped =
      asio::co_spawn(io, Verdict(auth, "Basic YWxpY2U6c2VjcmV0", gone), asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(dropped.get(), BasicAuth::Verdict::kRefused);
  EXPECT_EQ(auth.dropped(), 1u);
  EXPECT_EQ(auth.hashes(), static_cast<unsigned long>(refused));
}

// Hashing runs beside the serving threads: a slow check leaves the strand free.
TEST_F(BasicAuthTest, HashingDoesNotHoldTheCallersThread) {
  BasicAuth slow(std::map<std::string, std::string>{
      {"alice", "$2b$12$71pYJhVlB643nc1R3peEQ.m5kAWsiQ8AwRGmG1WwZIdA/SqtF9OpS"}});
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto check = asio::co_spawn(strand, CheckOnStrand(slow, "Basic YWxpY2U6c2VjcmV0", strand),
                              asio::use_future);
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    if (check.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::post(strand, tick);
    }
  };
  asio::post(strand, tick);
  std::thread runner([&io] { io.run(); });
  runner.join();
  EXPECT_FALSE(check.get().ok);  // the hash is not alice's "secret" at cost 12
  EXPECT_GT(ticks, 10);          // the strand ran other work while bcrypt ran
}

}  // namespace
