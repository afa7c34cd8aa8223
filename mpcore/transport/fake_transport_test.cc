// The fakes other tests build on: what a test writes on a far end arrives on the connection,
// and a session ended by its peer refuses openings with the peer's reason.
#include "mpcore/test_tools/fake_transport.h"

#include <gtest/gtest.h>

namespace corvane::transport {
namespace {

using testing::FakeSession;
using testing::FakeSessionDialer;

// Loops because one Read may return fewer bytes than asked. An error ends the loop early, and the
// result is then cut to what arrived, so the caller's comparison fails with the partial text.
std::string FakeTransportReadAll(base::net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(reinterpret_cast<uint8_t*>(out.data()) + got, n - got);
    if (!r.ok()) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(FakeTransportTest, ConnectionsReachTheirFarEnds) {
  FakeSessionDialer dialer(0x77);
  auto s = dialer.Dial({"127.0.0.1:1"}, nullptr, quic::Config{}).value();
  auto fake = dialer.Last();
  ASSERT_EQ(s->GetConnectionID(), 0x77u);
  auto stream = s->OpenStream().value();
  auto flow = s->OpenDatagramFlow().value();
  EXPECT_EQ(stream->AssociatedCID(), 0x77u);
  EXPECT_EQ(fake->StreamsOpened(), 1);
  EXPECT_EQ(fake->FlowsOpened(), 1);

  // Peers come out in the order the connections were opened, the stream first and the flow second.
  auto streamPeer = fake->TakePeer();
  auto flowPeer = fake->TakePeer();
  ASSERT_TRUE(streamPeer.conn && flowPeer.conn);
  EXPECT_EQ(streamPeer.id, stream->ConnID());
  EXPECT_EQ(flowPeer.type, kDatagramConn);

  ASSERT_FALSE(streamPeer.conn->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("abc"), 3)));
  EXPECT_EQ(FakeTransportReadAll(*stream, 3), "abc");
  // Messages keep their bounds on a flow.
  ASSERT_FALSE(flow->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("xy"), 2)));
  ASSERT_FALSE(flow->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("z"), 1)));
  // Sixteen bytes would hold both messages at once, so reads of 2 and then 1, not 3, show that
  // they were kept apart.
  uint8_t buf[16];
  EXPECT_EQ(flowPeer.conn->Read(buf, sizeof buf).value(), 2u);
  EXPECT_EQ(flowPeer.conn->Read(buf, sizeof buf).value(), 1u);
}

TEST(FakeTransportTest, EndedAndRefusingSessions) {
  FakeSession s(5);
  s.RefuseOpens(base::Error::New("too many streams"));
  EXPECT_EQ(s.OpenStream().error().Text(), "too many streams");
  // A refused opening is not the end of a session: it still counts as active, which is the case
  // where the pool keeps it.
  EXPECT_TRUE(s.IsActive());
  s.EndByPeer(base::Error::New("close session by controller"));
  EXPECT_FALSE(s.IsActive());
  // The refusal set above was not lifted, yet the peer's reason takes its place.
  EXPECT_EQ(s.OpenDatagramFlow().error().Text(), "close session by controller");
  EXPECT_FALSE(s.Close(base::Error::New("close inactive connection")));
  EXPECT_EQ(s.CloseReason().Text(), "close inactive connection");
  // The local Close records its own reason but leaves the context's error as the peer gave it.
  EXPECT_EQ(s.Context()->Err().Text(), "close session by controller");
}

}  // namespace
}  // namespace corvane::transport
