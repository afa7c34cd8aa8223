// The path manager's end on a live session: it asks every open path to close, ahead of the
// session's own close asking again, and the second ask is the same request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture.h"
#include "quic/client.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

size_t IndexOf(const std::vector<std::string>& msgs, const std::string& part) {
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].find(part) != std::string::npos) return i;
  }
  return msgs.size();
}

size_t Count(const std::vector<std::string>& msgs, const std::string& part) {
  size_t n = 0;
  for (const auto& m : msgs) n += m.find(part) != std::string::npos;
  return n;
}

// The gateway in this process uses the client's connection ID too; only the client has a
// path manager task, so its lines are the client's.

TEST(PathManagerClose, EndOfTheTaskClosesOpenPathsOnce) {
  testing::SessionLoopback lb([](const ServerConnection&) {});
  ASSERT_TRUE(lb.server);
  base::LogCapture cap(base::LogLevel::kInfo);
  auto c = DialMultiAddrs({lb.addr}, lb.tls, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto sess = (*c)->CurrentSession();
  ASSERT_FALSE(sess->WaitUntilHandshakeComplete());
  const std::string cid = base::Sprintf("CID %x ", sess->ConnectionID());
  // A close that reaches the task before it saw the handshake ends it without telling any
  // path; wait until it is past that point.
  const std::string started = cid + "received handshakeCompleted event to create paths";
  for (int i = 0; i < 2000 && IndexOf(cap.Messages(), started) == cap.Messages().size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*c)->Close({});

  const std::vector<std::string> msgs = cap.Messages();
  const size_t runClosed = IndexOf(msgs, cid + "received runClosed event to close paths");
  const size_t exited = IndexOf(msgs, cid + "exit path manager");
  const size_t waited = IndexOf(msgs, cid + "wait for all paths to close");
  ASSERT_LT(runClosed, msgs.size());
  EXPECT_LT(runClosed, exited);
  EXPECT_LT(exited, waited) << "the manager's ask comes before the session's wait";
  EXPECT_EQ(Count(msgs, "do'nt open yet!"), 0u) << "path 0 was open when the manager ended";
  lb.server->Close();
}

}  // namespace
}  // namespace quic
