// How a session ends: from its own loop's thread, without any path, after a version change
// that made no new session, and what a normal close logs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/log_capture.h"
#include "quic/client.h"
#include "quic/closing.h"
#include "quic/connection.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/qerr/errors.h"
#include "quic/test_tools/discard_conn.h"
#include "quic/test_tools/idle_session.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

using testing::DiscardConn;

std::shared_ptr<Session> NewClientSession(std::shared_ptr<Connection> conn, base::Clock* clock) {
  return testing::NewIdleClientSession(std::move(conn), clock);
}

// Runs the loop on its own thread; a loop that has not ended within the bound fails the whole
// test program, since a hung thread cannot be joined.
class LoopRunner {
 public:
  explicit LoopRunner(std::shared_ptr<Session> s)
      : done_(std::async(std::launch::async, [s] { return s->Run(); })) {}
  base::Error Wait(const char* what) {
    if (done_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << what << ": the loop did not end";
      std::fprintf(stderr, "%s: the loop did not end\n", what);
      std::_Exit(1);
    }
    return done_.get();
  }

 private:
  std::future<base::Error> done_;
};

// The CONNECTION_CLOSE is written on the loop's own thread; a Close made there (as any
// callback the loop runs might) must return instead of waiting for the loop.
TEST(SessionLifecycleTest, CloseFromTheLoopThreadReturns) {
  auto conn = std::make_shared<DiscardConn>();
  auto sess = NewClientSession(conn, nullptr);
  ASSERT_TRUE(sess);
  std::atomic<int> closesOnLoop{0};
  std::atomic<bool> closing{false};
  conn->onWrite = [&] {
    if (!closing.load()) return;
    sess->Close(base::Error::New("again, from the loop"));
    closesOnLoop.fetch_add(1);
  };
  LoopRunner loop(sess);
  closing.store(true);
  sess->CloseLocal(base::Error::New("first"));
  base::Error err = loop.Wait("close from the loop thread");
  EXPECT_EQ(err.Text(), "first");
  EXPECT_GE(closesOnLoop.load(), 1);
  sess->Close({});  // after the end, from another thread, it returns at once
  conn->onWrite = nullptr;
}

// Once its last path is gone, the session still ends at its handshake time-out.
TEST(SessionLifecycleTest, WithoutAnyPathTheTimeOutsStillRun) {
  base::ManualClock clock;
  auto sess = NewClientSession(std::make_shared<DiscardConn>(), &clock);
  ASSERT_TRUE(sess);
  LoopRunner loop(sess);
  sess->ClosePathForTesting(0);
  for (int i = 0; i < 2000 && sess->PathCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(sess->PathCount(), 0u);
  EXPECT_FALSE(sess->Context()->IsDone());
  clock.Advance(sess->GetConfig().HandshakeTimeout);
  base::Error err = loop.Wait("no path");
  EXPECT_EQ(err.Code(), qerr::HandshakeTimeout) << err.Text();
  EXPECT_EQ(err.Text(), "HandshakeTimeout: Crypto handshake did not complete in time.");
}

// The number of enabled paths is a read: a caller holding the paths lock shared (any reader
// of the path table) does not hold it up.
TEST(SessionLifecycleTest, EnabledPathCountIsReadUnderTheSharedLock) {
  auto sess = NewClientSession(std::make_shared<DiscardConn>(), nullptr);
  ASSERT_TRUE(sess);
  bool returned = false;
  std::future<int> n;  // outlives the lock: a reader still waiting finishes after it
  sess->WithPathsReadLockedForTesting([&] {
    n = std::async(std::launch::async, [&] { return sess->GetEnablePathNum(); });
    returned = n.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(n.get(), 1);  // path 0
}

// A gateway that offers only version 39 makes the client switch; when the new session cannot
// be made, the dial ends with that failure rather than with the old session's close.
TEST(SessionLifecycleTest, VersionChangeWithoutNewSessionEndsWithItsError) {
  testing::SessionLoopback lb(nullptr, {protocol::Version39});
  ASSERT_TRUE(lb.server);
  ClientSessionFactory saved = clientSessionFactory();
  std::atomic<int> made{0};
  clientSessionFactory() = [&](SessionParams p) -> base::Result<std::shared_ptr<Session>> {
    if (made.fetch_add(1) > 0) return base::Error::New("no session for the new version");
    return Session::New(std::move(p));
  };
  Config cfg;
  cfg.Versions = {protocol::VersionTable.front(), protocol::Version39};
  auto client = DialMultiAddrs({lb.addr}, lb.tls, &cfg);
  clientSessionFactory() = saved;
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text(), "no session for the new version");
  EXPECT_EQ(made.load(), 2);
  lb.server->Close();
}

// A close that we or the peer asked for ends the crypto stream too, which is no failure: the
// crypto stream's end is logged at error level only when it ended the session itself.
TEST(SessionLifecycleTest, OnlyARealCryptoFailureIsLoggedAsAnError) {
  auto cryptoErrors = [](const base::LogCapture& log) {
    int n = 0;
    for (const auto& m : log.Messages(base::LogLevel::kError)) {
      if (m.find("HandleCryptoStream err") != std::string::npos) ++n;
    }
    return n;
  };
  testing::SessionLoopback lb(nullptr);
  ASSERT_TRUE(lb.server);
  {
    base::LogCapture log(base::LogLevel::kError);
    auto client = DialMultiAddrs({lb.addr}, lb.tls, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    ASSERT_FALSE((*client)->CurrentSession()->WaitUntilHandshakeComplete());
    (*client)->Close({});
    EXPECT_EQ(cryptoErrors(log), 0);
  }
  {
    base::LogCapture log(base::LogLevel::kError);
    auto wrongRoots = std::make_shared<crypto::TLSConfig>();
    wrongRoots->ServerName = "gw.test";
    wrongRoots->RootCAs = std::vector<base::Bytes>{};  // trusts nothing
    auto client = DialMultiAddrs({lb.addr}, wrongRoots, nullptr);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(cryptoErrors(log), 1);
  }
  lb.server->Close();
}

}  // namespace
}  // namespace quic
