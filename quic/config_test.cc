/*
 * Checks how a client configuration is filled from nothing and from set values, how scheduler
 * modes map to run modes, and where the immediate-send deadline lies relative to the zero time.
 */
#include "quic/config.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(ConfigTest, NoneDialsWithTheDefaults) {
  Config c = PopulateClientConfig(nullptr);
  EXPECT_EQ(c.Versions, protocol::VersionTable);
  EXPECT_EQ(c.HandshakeTimeout, base::Duration::Seconds(10));
  EXPECT_EQ(c.IdleTimeout, base::Duration::Seconds(30));
  // 16 x 1048576 = 16777216 bytes, the 0x1000000 of the default; the connection window below is
  // half as large again, 25165824 bytes.
  EXPECT_EQ(c.MaxReceiveStreamFlowControlWindow, 16u << 20);
  EXPECT_EQ(c.MaxReceiveConnectionFlowControlWindow, 24u << 20);
  EXPECT_EQ(c.CheckPathConfig, handshake::PopulateCheckPathConfig({}));
  EXPECT_EQ(c.MaxPeerFlows, 256u);
}

TEST(ConfigTest, SetValuesAreKeptButCookieAndRecreateAreDropped) {
  Config in;
  in.Versions = {39};
  in.HandshakeTimeout = base::Duration::Seconds(5);
  in.IdleTimeout = base::Duration::Seconds(2);
  in.KeepAlive = true;
  in.AcceptCookie = [](const base::net::UDPAddr&, const std::optional<handshake::Cookie>&) {
    return true;
  };
  in.EnableRecreatePathPconn = true;
  in.RemoteAddrList = {{"10.0.0.1", 2, 4433, 1}};
  in.MaxPeerFlows = 8;
  Config c = PopulateClientConfig(&in);
  EXPECT_EQ(c.MaxPeerFlows, 8u);
  EXPECT_EQ(c.Versions, (std::vector<protocol::VersionNumber>{39}));
  EXPECT_EQ(c.HandshakeTimeout, base::Duration::Seconds(5));
  EXPECT_EQ(c.IdleTimeout, base::Duration::Seconds(2));
  EXPECT_TRUE(c.KeepAlive);
  EXPECT_FALSE(c.AcceptCookie);
  EXPECT_FALSE(c.EnableRecreatePathPconn);
  EXPECT_EQ(c.RemoteAddrList, in.RemoteAddrList);
  EXPECT_TRUE(in.AcceptCookie);  // the caller's record is untouched
}

TEST(ConfigTest, RunModeOffered) {
  struct Case {
    SchModeValue mode;
    bool latest;
    handshake::SchRunningMode want;
  };
  // The last column is the run mode's numeric value. Mode 6 moves from 5 to 100 with the flag,
  // while 3, 5, 200, 201 and 255 stay put; 0, 7 and -1 take the default branch, which gives 0
  // without the flag and 4 with it.
  const Case cases[] = {
      {3, false, 2},   {3, true, 2},     {5, false, 3},     {5, true, 3},
      {6, false, 5},   {6, true, 100},   {200, false, 200}, {200, true, 200},
      {201, false, 201}, {201, true, 201}, {255, false, 1},   {255, true, 1},
      {0, false, 0},   {0, true, 4},     {7, false, 0},     {-1, true, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SchRunModeFor(c.mode, c.latest), c.want) << c.mode << " " << c.latest;
  }
  Config cfg;
  cfg.SchMode = 6;
  cfg.CheckLatestRTT = true;
  cfg.CongestionControl = "olia";
  cfg.ClientVersion = "1.2.3";
  auto tp = ClientTransportParameters(PopulateClientConfig(&cfg));
  EXPECT_EQ(tp.SchRunMode, 100);
  EXPECT_EQ(tp.CongRunMode, "olia");
  EXPECT_EQ(tp.ClientVersion, "1.2.3");
}

TEST(ConfigTest, SendImmediatelyIsInThePastButNotZero) {
  EXPECT_FALSE(kSendImmediatelyDeadline.IsZero());
  // The difference comes out as the longest duration, so the zero time lies far before this
  // deadline. It is therefore a different instant from FromNanos(0), which the next check places
  // after the deadline.
  EXPECT_EQ(kSendImmediatelyDeadline - base::Time(), base::Duration::Max());
  EXPECT_TRUE(kSendImmediatelyDeadline < base::Time::FromNanos(0));
}

}  // namespace
}  // namespace quic
