/*
 * Builds a map with two flows at known times, writes one message and compares the whole dump with
 * fixed text, so a change in wording, order or time format fails here.
 */
#include "quic/datagram_flows_dump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "quic/datagram_fake_session.h"

namespace quic {
namespace {

// The delay line, then a line per open flow in opening order, with what each flow counted.
TEST(DatagramFlowsDumpTest, OneLinePerFlowAfterTheDelayLine) {
  // The expected times are in UTC, so the zone is pinned here and restored to unset at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  base::ManualClock clock;
  clock.SetWall(base::WallTime::FromUnixNanos(1797325503LL * 1000000000));
  test_tools::FakeDatagramSession session;
  auto params = handshake::NewConnectionParamatersManager({});
  DatagramFlowsMap map({}, *params, clock, [&](protocol::DatagramFlowID id) {
    DatagramFlowImpl::Options o;
    // The map opens IDs 1 and 3 as a client; making only 3 redundant shows both values of Red.
    o.redundant = id == 3;
    return std::make_shared<DatagramFlowImpl>(session, id, clock, o);
  });
  auto one = map.OpenDatagramFlow();
  ASSERT_TRUE(one.ok());
  clock.Advance(base::Duration::Milliseconds(250));
  ASSERT_TRUE(map.OpenDatagramFlow().ok());
  const std::vector<uint8_t> msg(2000, 7);  // two fragments
  ASSERT_FALSE((*one)->Write(msg).err);
  clock.Advance(base::Duration::Seconds(1));

  // The clock has moved 250 ms and then 1 s from 09:05:03, hence 09:05:04.25 on each line.
  const FlowsDump d = DumpDatagramFlows(DumpTimes(clock), 0xabc, map);
  EXPECT_EQ(d.flows, 2u);
  EXPECT_EQ(d.text,
            "[09:05:04.250000] CID abc DatagramFlow hdelayPathID: 0 hdelay: 0.000000 delay: map[] "
            "atime: map[]\n"
            "[09:05:04.250000] CID abc DatagramFlowID 1: Red:false; Send(req 1 bytes 2000 drop 0) "
            "Rcv(total 0 dup 0 reasmOks 0 drop 0 bytes 0 qlen(0 0 0)); createTime:2026-12-15 "
            "09:05:03.000000\n"
            "[09:05:04.250000] CID abc DatagramFlowID 3: Red:true; Send(req 0 bytes 0 drop 0) "
            "Rcv(total 0 dup 0 reasmOks 0 drop 0 bytes 0 qlen(0 0 0)); createTime:2026-12-15 "
            "09:05:03.250000\n");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quic
