// The gateway's readers route by connection ID from any source; a session that has ended must
// get nothing more, whatever its reader remembered of it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "quic/client.h"
#include "quic/internal/wire/public_header.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

using base::net::IP;
using base::net::UDPAddr;

base::Bytes Datagram(protocol::ConnectionID cid, protocol::VersionNumber version, bool versionFlag,
                     protocol::PacketNumber pn) {
  wire::PublicHeader h;
  h.ConnectionID = cid;
  h.VersionFlag = versionFlag;
  h.VersionNumber = version;
  h.PacketNumberLen = protocol::PacketNumberLen2;
  h.PacketNumber = pn;
  base::Bytes b;
  EXPECT_FALSE(h.Write(b, version, protocol::PerspectiveClient));
  b.resize(b.size() + 60, static_cast<uint8_t>(pn));
  return b;
}

TEST(ServerRouteTest, AnEndedSessionsIDRoutesToItNoMore) {
  std::mutex mu;
  std::shared_ptr<Session> served;
  testing::SessionLoopback lb([&](const ServerConnection& sc) {
    std::lock_guard l(mu);
    served = sc.session;
  });
  ASSERT_TRUE(lb.server);
  {
    auto client = DialMultiAddrs({lb.addr}, lb.tls, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    ASSERT_FALSE((*client)->CurrentSession()->WaitUntilHandshakeComplete());
    (*client)->Close({});
  }
  for (int i = 0; i < 2000 && lb.server->SessionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(lb.server->SessionCount(), 0u);
  std::shared_ptr<Session> ended;
  {
    std::lock_guard l(mu);
    ended = served;
  }
  ASSERT_TRUE(ended);
  const uint64_t before = ended->TotalRxBytes();

  auto sock = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
  ASSERT_TRUE(sock.ok());
  const UDPAddr gw = lb.server->Addrs()[0];
  // Well-formed packets of the ended connection, sent in one burst so a reader takes several
  // per read; then a packet of an unknown version, whose answer says the reader got this far.
  for (protocol::PacketNumber pn = 100; pn < 140; ++pn) {
    ASSERT_FALSE((*sock)->SendTo(Datagram(ended->GetConnectionID(), ended->GetVersion(), false, pn), gw));
  }
  ASSERT_FALSE((*sock)->SendTo(Datagram(ended->GetConnectionID() + 1, 0x51303030, true, 1), gw));
  (*sock)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(20));
  base::Bytes answer(protocol::PacketBufferBytes);
  UDPAddr from;
  auto n = (*sock)->RecvFrom(answer.data(), answer.size(), from);
  ASSERT_TRUE(n.ok()) << "no version negotiation came back";
  answer.resize(*n);
  ASSERT_GE(answer.size(), 9u);
  EXPECT_NE(answer[0] & wire::kFlagVersion, 0);

  EXPECT_EQ(ended->TotalRxBytes(), before);
  EXPECT_EQ(lb.server->SessionCount(), 0u);
  lb.server->Close();
}

}  // namespace
}  // namespace quic
