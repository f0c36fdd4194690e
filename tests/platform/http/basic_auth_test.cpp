#include "platform/http/basic_auth.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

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
  o.ok = co_await auth.Check(std::move(value));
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

// A scraper's repeated credentials cost one bcrypt; a wrong password for the
// same user is still hashed and refused; a stranger costs a hash like anyone.
TEST_F(BasicAuthTest, RemembersSuccessesByPasswordNotByUser) {
  ASSERT_TRUE(Check("Basic YWxpY2U6c2VjcmV0").ok);
  EXPECT_EQ(auth_.hashes(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Check("Basic YWxpY2U6c2VjcmV0").ok);
  EXPECT_EQ(auth_.hashes(), 1u);

  EXPECT_FALSE(Check("Basic YWxpY2U6d3Jvbmc=").ok);
  EXPECT_FALSE(Check("Basic YWxpY2U6d3Jvbmc=").ok);
  EXPECT_EQ(auth_.hashes(), 3u);

  EXPECT_FALSE(Check("Basic Ym9iOnNlY3JldA==").ok);
  EXPECT_EQ(auth_.hashes(), 4u);
  EXPECT_FALSE(Check("Basic YWxpY2VzZWNyZXQ=").ok);  // malformed: nothing to hash
  EXPECT_EQ(auth_.hashes(), 4u);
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
