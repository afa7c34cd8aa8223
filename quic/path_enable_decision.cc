/*
 * Walks the group's other members in order and stops at the first that refuses, logging the
 * figures it compares on the way, so the log ends at the member that decided.
 */
#include "quic/path_enable_decision.h"

#include "base/log.h"
#include "quic/path_manager.h"

namespace quic {
namespace {

void LogRTT(protocol::ConnectionID cid, const EnableMemberFact& m) {
  LOG_INFO("CID %x PathID %d with remoteAddr:%s pathRTT:%v", cid, m.id, m.remote, m.smoothedRTT);
}

void LogWeight(protocol::ConnectionID cid, const EnableMemberFact& m) {
  if (m.weight) {
    LOG_INFO("CID %x PathID %d with remoteAddr:%s weight:%.2f", cid, m.id, m.remote, *m.weight);
  } else {
    LOG_INFO("CID %x PathID %d with remoteAddr:%s weight:1", cid, m.id, m.remote);
  }
}

base::Duration Weighted(const EnableMemberFact& m) {
  return m.weight ? WeightedRTT(m.smoothedRTT, *m.weight) : m.smoothedRTT;
}

}  // namespace

bool DecidePathNeedEnable(protocol::ConnectionID cid, const EnableDecisionFacts& f) {
  if (f.fullmesh) {
    if (f.linkLines.empty()) return true;
    for (const auto& l : f.linkLines) {
      if (l.LineType == f.lineType && l.LinkName == f.nic) return true;
    }
    return false;
  }
  if (!f.groupExists || f.groupSelected) return false;
  LogRTT(cid, f.self);
  LogWeight(cid, f.self);
  const base::Duration mine = Weighted(f.self);
  for (const auto& q : f.others) {
    if (q.sendPingCnt < 5) {
      LOG_INFO("CID %x PathID %d with remoteAddr:%s sendPingCnt:%d", cid, q.id, q.remote,
               q.sendPingCnt);
      return false;
    }
    LogRTT(cid, q);
    // Zero means no RTT yet: such a member cannot refuse by its RTT, though it has already had to
    // pass the ping check.
    if (q.smoothedRTT.Nanos() == 0) continue;
    if (q.weight) LogWeight(cid, q);
    // An equal value refuses too. A candidate with no RTT yet counts as 0, which is below a
    // member's 50 ms.
    if (!(mine < Weighted(q))) return false;
  }
  return true;
}

}  // namespace quic
