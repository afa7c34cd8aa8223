// A client and a server session over loopback sockets in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/qerr/errors.h"
#include "quic/server.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

// After the peer closes, every waiting and later call sees the same close error, carrying the
// peer's reason; Close from several callers returns for each.
TEST(SessionTest, PeerCloseReachesEveryCaller) {
  testing::SessionLoopback lb([](const ServerConnection& sc) {
    std::thread([s = sc.session] {
      if (s->WaitUntilHandshakeComplete()) return;
      auto st = s->AcceptStream();  // the client's first stream says "close now"
      if (st.ok()) s->Close(qerr::Error(qerr::PeerGoingAway, "close session by controller"));
    }).detach();
  });
  ASSERT_TRUE(lb.server);
  auto client = DialMultiAddrs({lb.addr}, lb.tls, nullptr);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto sess = (*client)->CurrentSession();
  ASSERT_FALSE(sess->WaitUntilHandshakeComplete());
  auto st = sess->OpenStreamSync();
  ASSERT_TRUE(st.ok());
  std::vector<std::thread> waiters;
  std::vector<std::string> got(4);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto r = sess->AcceptStream();
      got[i] = r.ok() ? "stream" : r.error().Text();
    });
  }
  waiters.emplace_back([&] {
    uint8_t b[16];
    got[3] = (*st)->Read(b).err.Text();
  });
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE((*st)->Write(hello).err);
  for (auto& t : waiters) t.join();
  const std::string want = "PeerGoingAway: close session by controller";
  for (const auto& g : got) EXPECT_EQ(g, want);
  for (int i = 0; i < 3; ++i) {
    auto r = sess->OpenStream();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), want);
  }
  std::thread other([&] { sess->Close({}); });
  sess->Close({});
  other.join();
  EXPECT_EQ(sess->CloseReason().Text(), want);
  (*client)->Close({});
  lb.server->Close();
}

}  // namespace
}  // namespace quic
