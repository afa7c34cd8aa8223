/*
 * Checks the decision on hand-built facts, then the log lines it leaves behind. The table builds
 * each case through two helpers, one for a local-IP group and one for full mesh, and compares only
 * the answer. The second test captures info messages and compares the whole list, so a missing,
 * extra or reordered line fails it.
 */
#include "quic/path_enable_decision.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace quic {
namespace {

base::Duration EnableMs(int64_t n) { return base::Duration::Milliseconds(n); }

// The defaults describe a member that blocks nothing by itself: no weight, and 5 pings, the lowest
// count that passes. All share one remote address because it only appears in log lines.
EnableMemberFact Member(protocol::PathID id, int64_t srttMs, std::optional<float> weight = {},
                        uint64_t pings = 5) {
  return {id, "10.0.0.9:443", EnableMs(srttMs), weight, pings};
}

TEST(PathEnableDecision, Cases) {
  struct Case {
    const char* name;
    EnableDecisionFacts f;
    bool want;
  };
  auto group = [](EnableMemberFact self, std::vector<EnableMemberFact> others) {
    EnableDecisionFacts f;
    f.self = self;
    f.groupExists = true;
    f.others = std::move(others);
    return f;
  };
  auto fullmesh = [](std::vector<LinkLineInfo> lines, const char* nic, int64_t lineType) {
    EnableDecisionFacts f;
    f.fullmesh = true;
    f.linkLines = std::move(lines);
    f.nic = nic;
    f.lineType = lineType;
    f.groupExists = true;
    // A selected group would refuse outside full mesh, so a true result shows that the group was
    // not consulted.
    f.groupSelected = true;  // groups play no part under full mesh
    return f;
  };
  const std::vector<LinkLineInfo> lines = {{1, "wlan0", 2}, {0, "eth0", 7}};
  EnableDecisionFacts noGroup;
  noGroup.self = Member(3, 40);
  EnableDecisionFacts selected = group(Member(3, 40), {});
  selected.groupSelected = true;
  // The weighted cases compare products: 40 x 1.9 = 76 ms is not below 50 x 0.9 = 45 ms, while 40
  // x 1 = 40 ms is. With weights on one side only, 20 ms passes against 50 ms, and 40 ms fails
  // against 25 ms. In the case with three other members, the one without RTT is skipped, 40 ms
  // beats 50 ms, and the 30 ms member refuses.
  const Case cases[] = {
      {"full mesh, no link list", fullmesh({}, "eth0", 0), true},
      {"full mesh, listed name and line type", fullmesh(lines, "eth0", 7), true},
      {"full mesh, listed name, other line type", fullmesh(lines, "eth0", 2), false},
      {"full mesh, unlisted name", fullmesh(lines, "eth1", 7), false},
      {"no group", noGroup, false},
      {"group already has a selected path", selected, false},
      {"alone in its group", group(Member(3, 40), {}), true},
      {"lower RTT than the other member", group(Member(3, 40), {Member(5, 50)}), true},
      {"equal RTT is not below", group(Member(3, 50), {Member(5, 50)}), false},
      {"higher RTT", group(Member(3, 60), {Member(5, 50)}), false},
      {"a member probed 4 times blocks", group(Member(3, 10), {Member(5, 50, {}, 4)}), false},
      {"a member without RTT is passed over", group(Member(3, 90), {Member(5, 0)}), true},
      {"the candidate without RTT yet", group(Member(3, 0), {Member(5, 50)}), true},
      {"one better member of two refuses",
       group(Member(3, 40), {Member(5, 0), Member(7, 50), Member(9, 30)}),
       false},
      {"40 ms x 1.9 against 50 ms x 0.9", group(Member(3, 40, 1.9f), {Member(5, 50, 0.9f)}),
       false},
      // A weight cut to a whole number made 0.9 count as 0: Q's 0 would refuse P.
      {"40 ms x 1 against 50 ms x 0.9", group(Member(3, 40, 1.0f), {Member(5, 50, 0.9f)}), true},
      {"40 ms x 0.5 against 50 ms unweighted", group(Member(3, 40, 0.5f), {Member(5, 50)}), true},
      {"40 ms against 50 ms x 0.5", group(Member(3, 40), {Member(5, 50, 0.5f)}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecidePathNeedEnable(0x1234, c.f), c.want) << c.name;
  }
}

TEST(PathEnableDecision, InfoLines) {
  base::LogCapture log(base::LogLevel::kInfo);
  EnableDecisionFacts f;
  f.groupExists = true;
  f.self = {3, "10.0.0.1:443", EnableMs(40), std::nullopt, 9};
  // The candidate's 40 ms is below 50 x 0.9 = 45 ms, so the loop goes on to path 7, whose 2 pings
  // end it before its RTT is logged or compared.
  f.others = {{5, "10.0.0.2:443", EnableMs(50), 0.9f, 6}, {7, "10.0.0.3:443", EnableMs(30), std::nullopt, 2}};
  EXPECT_FALSE(DecidePathNeedEnable(0xab, f));
  // The candidate gets a weight line even without a weight, shown as 1, whereas another member
  // gets one only when it has a weight. The connection ID is printed in hexadecimal.
  const std::vector<std::string> want = {
      "CID ab PathID 3 with remoteAddr:10.0.0.1:443 pathRTT:40ms",
      "CID ab PathID 3 with remoteAddr:10.0.0.1:443 weight:1",
      "CID ab PathID 5 with remoteAddr:10.0.0.2:443 pathRTT:50ms",
      "CID ab PathID 5 with remoteAddr:10.0.0.2:443 weight:0.90",
      "CID ab PathID 7 with remoteAddr:10.0.0.3:443 sendPingCnt:2",
  };
  EXPECT_EQ(log.Messages(base::LogLevel::kInfo), want);
}

}  // namespace
}  // namespace quic
