/*
 * Checks when the wrappers cut a flow, with one table of cases for streams and one for datagrams.
 * Each case sets the switch to the road taken, wraps a connection, turns the switch and then does
 * one read and one write. Data is waiting before the read in both tests where the flow is left
 * alone, so a flow that stays open returns bytes and a cut one returns a timeout. The log capture
 * starts after the setup and shows whether the cut was reported.
 */
#include "mpcore/direct_switch_conns.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log_capture.h"
#include "base/net/udp_socket.h"
#include "mpcore/proxy/proxy_test_conns.h"

namespace corvane::core {
namespace {

using rule::SpeedMode;

// A wrapped stream end and its peer, with one message already waiting for the wrapper.
struct SwitchedStreamPair {
  std::unique_ptr<Conn> wrapped;
  std::unique_ptr<base::net::Conn> peer;
};
SwitchedStreamPair MakeSwitchedStreamPair(SpeedMode mode, bool direct,
                                          std::shared_ptr<DirectSwitches> sw, base::Clock& clock) {
  auto [a, b] = proxy::testing::ConnPair(false, clock);
  // Two bytes are left waiting for the wrapped end, so an uncut read returns 2 instead of
  // blocking, and a cut read has to fail although data is there.
  EXPECT_FALSE(b->Write(base::Bytes{'h', 'i'}));
  return {std::make_unique<Conn>(std::move(a), mode, direct, std::move(sw), clock), std::move(b)};
}

TEST(DirectSwitchConns, TcpFlowsCutOnlyWhenGlobalAndSwitched) {
  base::ManualClock clock;
  struct Case {
    SpeedMode mode;
    bool direct;  // the road the flow took
    bool turnTo;  // the switch after the flow opened
    bool cut;
  } cases[] = {
      {SpeedMode::kGlobal, false, true, true},    // accelerated, switch turned on
      {SpeedMode::kGlobal, true, false, true},    // dialled directly, switch turned off
      {SpeedMode::kGlobal, false, false, false},  // unchanged
      {SpeedMode::kGlobal, true, true, false},
      {SpeedMode::kBonding, false, true, false},  // other modes never cut
      {SpeedMode::kDirect, true, false, false},
      {SpeedMode::kRedundant, false, true, false},
  };
  for (const auto& c : cases) {
    auto sw = std::make_shared<DirectSwitches>();
    // The switch starts equal to the road, so the later store alone decides whether the two
    // differ.
    sw->tcp.store(c.direct);
    auto p = MakeSwitchedStreamPair(c.mode, c.direct, sw, clock);
    base::LogCapture logs;
    sw->tcp.store(c.turnTo);
    uint8_t buf[8];
    auto r = p.wrapped->Read(buf, sizeof buf);
    base::Error w = p.wrapped->Write(base::Bytes{'x'});
    const auto msgs = logs.Messages(base::LogLevel::kInfo);
    const std::string what = std::string(rule::ToString(c.mode)) + (c.direct ? " direct" : "");
    if (c.cut) {
      ASSERT_FALSE(r.ok()) << what;
      // The manual clock is never advanced here, so the deadline equals the current time, and that
      // must already count as expired.
      EXPECT_TRUE(base::net::IsTimeout(r.error())) << what << ": " << r.error().Text();
      EXPECT_TRUE(base::net::IsTimeout(w)) << what;
      ASSERT_EQ(msgs.size(), 2u) << what;  // once for the read, once for the write
      EXPECT_NE(msgs[0].find(base::Sprintf("update tcp direct to %v", c.turnTo)), std::string::npos)
          << msgs[0];
      EXPECT_EQ(msgs[0].rfind("[TCP] ", 0), 0u) << msgs[0];
    } else {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().Text();
      EXPECT_EQ(*r, 2u);
      EXPECT_FALSE(w) << what;
      EXPECT_TRUE(msgs.empty()) << what;
    }
  }
}

TEST(DirectSwitchConns, UdpFlowsCutOnlyWhenGlobalAndSwitched) {
  base::ManualClock clock;
  struct Case {
    SpeedMode mode;
    bool direct;
    bool turnTo;
    bool cut;
  } cases[] = {
      {SpeedMode::kGlobal, false, true, true},
      {SpeedMode::kGlobal, true, false, true},
      {SpeedMode::kGlobal, false, false, false},
      {SpeedMode::kFastSwitching, false, true, false},
  };
  for (const auto& c : cases) {
    auto sw = std::make_shared<DirectSwitches>();
    sw->udp.store(c.direct);
    auto sock = base::net::UDPSocket::Listen(
        base::net::UDPAddr{base::net::IP::V4(127, 0, 0, 1), 0, {}}, clock);
    ASSERT_TRUE(sock.ok()) << sock.error().Text();
    // The socket sends to its own address: port 0 in Listen lets the system choose a port, and
    // LocalAddr tells which one it was.
    const base::net::UDPAddr self = (*sock)->LocalAddr();
    PacketConn pc(std::shared_ptr<base::net::PacketConn>(std::move(*sock)), c.mode, c.direct, sw,
                  clock);
    base::LogCapture logs;
    sw->udp.store(c.turnTo);
    // The write goes first because its datagram is what the read below receives in the uncut
    // cases, hence the expected length of 1.
    base::Error w = pc.WriteTo(base::Bytes{'p'}, self);
    uint8_t buf[8];
    base::net::UDPAddr from;
    auto r = pc.ReadFrom(buf, sizeof buf, from);
    const auto msgs = logs.Messages(base::LogLevel::kInfo);
    if (c.cut) {
      EXPECT_TRUE(base::net::IsTimeout(w));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::net::IsTimeout(r.error()));
      // The write logs the change, the read does not.
      ASSERT_EQ(msgs.size(), 1u);
      // Both addresses are self, as the socket is its own peer. In the cut cases turnTo is the
      // opposite of direct, which is the value the wrapper prints.
      EXPECT_EQ(msgs[0],
                base::Sprintf("[UDP] %v <-> %v update udp direct to %v", self, self, c.turnTo));
    } else {
      EXPECT_FALSE(w) << w.Text();
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, 1u);
      EXPECT_TRUE(msgs.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::core
