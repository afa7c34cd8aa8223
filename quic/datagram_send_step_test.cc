/*
 * Runs the datagram send step with the real scheduler over fake paths and checks which path
 * carries which frame. RecordingHooks stands between them: it passes the scheduler's choice to the
 * step, records each packet and can close a path after a set number of packets, which changes the
 * scheduler's next choice. The table test compares the recorded pairs with a wanted list. The
 * later tests cover stamping and feed the recorded frames into a receiving flow, to show that
 * redundant copies come out once.
 */
#include "quic/datagram_send_step.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "quic/datagram_fake_session.h"
#include "quic/datagram_flow.h"
#include "quic/scheduler.h"
#include "quic/scheduler_fakes.h"

namespace quic {
namespace {

using test_tools::FakeDatagramSession;
using Sent = std::pair<int, uint32_t>;  // path ID, sequence number

// The real scheduler over fake paths; every packet is recorded, and a path refuses datagrams
// once it has taken its `room`.
class RecordingHooks final : public DatagramSendHooks {
 public:
  // Keeps references only, so the scheduler and the paths must outlive the hooks. Paths added
  // later are still seen, since the view is taken at each selection.
  RecordingHooks(Scheduler& sch, FakeSchedulerPaths& paths) : sch_(sch), paths_(paths) {}
  std::vector<SchedulerPath*> SelectDatagramPaths() override {
    return sch_.SelectDatagramFlowPath(paths_.View(), session_);
  }
  void SendDatagramOn(SchedulerPath& p, const DatagramFramePtr& f) override {
    sent.emplace_back(p.ID(), f->SeqNum);
    frames.push_back(f);
    // The step itself never counts quota, so the hook has to; the table test checks the count
    // afterwards for the paths it expects.
    sch_.AddQuota(p.ID());
    // The cast holds because the scheduler is only given the fakes from paths_.
    auto& fp = static_cast<FakeSchedulerPath&>(p);
    // A path without an entry never fills. With room 2 the first packet leaves 1 and the second
    // leaves 0, which closes the path from the next frame on. An entry must start at 1 or more:
    // from 0 it would go negative and never match.
    if (auto it = room.find(p.ID()); it != room.end() && --it->second == 0) {
      fp.datagramAllowed = fp.sendingAllowed = fp.streamAllowed = false;
    }
  }
  uint32_t StampNow() override { return stamp; }

  // sent and frames grow together, so the same index in both describes one packet.
  std::vector<Sent> sent;
  std::vector<DatagramFramePtr> frames;
  std::map<int, int> room;
  uint32_t stamp = 77;

 private:
  Scheduler& sch_;
  FakeSchedulerPaths& paths_;
  FakeSchedulerSession session_;
};

Scheduler Make(SchPolicy p) {
  SchedulerSetup s;
  s.schMode = p;
  return Scheduler(s);
}

// A ten-byte frame of flow 1 whose bytes all hold the low byte of its number.
DatagramFramePtr SendStepFrame(uint32_t seq) {
  auto f = std::make_shared<wire::DatagramFlowFrame>();
  f->FlowID = 1;
  f->SeqNum = seq;
  f->DataLenPresent = true;
  f->Data.assign(10, static_cast<uint8_t>(seq));
  return f;
}

TEST(DatagramSendStep, EachFrameGoesOnTheScheduledPaths) {
  using base::Duration;
  struct PathSetup {
    protocol::PathID id;
    PathState state;
    int64_t rttMs;
    bool allowed;
  };
  using PathSet = std::vector<PathSetup>;
  // Path 0 carries frames only where it is the one path set up. In kFastSecond it has the lowest
  // RTT, 1 ms, yet the lowest-RTT cases expect path 3 with 10 ms. The no-path case leaves path 0
  // open and closes 1 and 3, and still nothing is sent.
  const PathSet kThreeOk = {
      {0, PathState::kOk, 5, true}, {1, PathState::kOk, 10, true}, {3, PathState::kOk, 40, true}};
  const PathSet kHighLossOne = {{0, PathState::kOk, 5, true},
                             {1, PathState::kHighLossRate, 10, true},
                             {3, PathState::kOk, 40, true}};
  const PathSet kFastSecond = {
      {0, PathState::kOk, 1, true}, {1, PathState::kOk, 40, true}, {3, PathState::kOk, 10, true}};
  // Each case queues frames 1 to 3. In the last one path 0 has room for 2: frames 1 and 2 leave,
  // the third selection is empty, and one frame stays queued.
  const struct {
    const char* name;
    SchPolicy policy;
    std::vector<PathSetup> paths;
    std::map<int, int> room;
    std::vector<Sent> want;
    size_t left;  // frames still queued
  } cases[] = {
      {"redundant: every frame on both paths",
       SchPolicy::kRedundant,
       kThreeOk,
       {},
       {{1, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 3}, {3, 3}},
       0},
      {"redundant: a high-loss path still gets its copy",
       SchPolicy::kRedundant,
       kHighLossOne,
       {},
       {{1, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 3}, {3, 3}},
       0},
      {"redundant: a full path drops out, the other carries on",
       SchPolicy::kRedundant,
       kThreeOk,
       {{1, 1}},
       {{1, 1}, {3, 1}, {3, 2}, {3, 3}},
       0},
      {"redundant: one path enabled uses path 0",
       SchPolicy::kRedundant,
       {{0, PathState::kOk, 5, true}},
       {},
       {{0, 1}, {0, 2}, {0, 3}},
       0},
      {"round robin: the first usable path, never the high-loss one",
       SchPolicy::kRR,
       kHighLossOne,
       {},
       {{3, 1}, {3, 2}, {3, 3}},
       0},
      {"round robin: usable paths take turns",
       SchPolicy::kRR,
       kThreeOk,
       {},
       {{1, 1}, {3, 2}, {1, 3}},
       0},
      {"round robin: a full path's turn goes to the next",
       SchPolicy::kRR,
       kThreeOk,
       {{1, 1}},
       {{1, 1}, {3, 2}, {3, 3}},
       0},
      {"lowest RTT first", SchPolicy::kLowerRTTFirst, kFastSecond, {}, {{3, 1}, {3, 2}, {3, 3}}, 0},
      {"lowest RTT first moves on when the fast path fills",
       SchPolicy::kLowerRTTFirst,
       kFastSecond,
       {{3, 2}},
       {{3, 1}, {3, 2}, {1, 3}},
       0},
      {"no path: nothing sent, the queue kept",
       SchPolicy::kRedundant,
       {{0, PathState::kOk, 5, true},
        {1, PathState::kOk, 10, false},
        {3, PathState::kOk, 40, false}},
       {},
       {},
       3},
      {"the only path fills: the rest stays queued",
       SchPolicy::kRR,
       {{0, PathState::kOk, 5, true}},
       {{0, 2}},
       {{0, 1}, {0, 2}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler sch = Make(c.policy);
    FakeSchedulerPaths paths;
    for (const PathSetup& p : c.paths) {
      FakeSchedulerPath& fp = paths.Add(p.id, p.state);
      fp.SetRTT(Duration::Milliseconds(p.rttMs));
      fp.datagramAllowed = fp.sendingAllowed = fp.streamAllowed = p.allowed;
    }
    RecordingHooks hooks(sch, paths);
    hooks.room = c.room;
    FakeDatagramSession queueOwner;
    for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_FALSE(queueOwner.Queue().AddAndWait(SendStepFrame(seq)));
    const DatagramSendResult r = RunDatagramSendStep(queueOwner.Queue(), hooks);
    EXPECT_EQ(hooks.sent, c.want);
    EXPECT_EQ(queueOwner.Queue().Len(), c.left);
    EXPECT_EQ(r.packets, c.want.size());
    // noPath is set only when a selection comes back empty while a frame waits. If the last frame
    // fills the last path, the queue is empty first and the flag stays false.
    EXPECT_EQ(r.noPath, c.left > 0);
    for (const Sent& s : c.want) EXPECT_GE(sch.Quota(static_cast<protocol::PathID>(s.first)), 1u);
  }
}

// A Redundant scheduler over path 0 and paths 1 and 3.
struct RedundantRig {
  RedundantRig() {
    for (protocol::PathID id : {0, 1, 3}) paths.Add(id);
  }
  // Order matters: hooks binds to sch and paths, so both are declared, and thus built, before it.
  // The constructor body adds the paths after that, which the reference allows.
  Scheduler sch = Make(SchPolicy::kRedundant);
  FakeSchedulerPaths paths;
  RecordingHooks hooks{sch, paths};
};

TEST(DatagramSendStep, RetransmissionsFirstAndStampedOnce) {
  RedundantRig rig;
  RecordingHooks& hooks = rig.hooks;
  FakeDatagramSession owner;
  auto fresh = SendStepFrame(2);
  fresh->EnhancementPresent = true;
  auto resent = SendStepFrame(1);
  resent->EnhancementPresent = true;
  // A nonzero stamp is what marks a frame as sent before; StampDatagramFrame then turns its
  // enhancement off and leaves the stamp alone.
  resent->Timestamp = 5;  // went out before
  ASSERT_FALSE(owner.Queue().AddAndWait(fresh));
  // Queued after the fresh frame, yet expected to leave before it.
  owner.Queue().PushDatagramFrame(resent);
  hooks.stamp = 1234;
  RunDatagramSendStep(owner.Queue(), hooks);
  // Entries 0 and 1 are the copies of the resent frame, 2 and 3 those of the fresh one.
  EXPECT_EQ(hooks.sent, (std::vector<Sent>{{1, 1}, {3, 1}, {1, 2}, {3, 2}}));
  EXPECT_FALSE(resent->EnhancementPresent);
  EXPECT_TRUE(fresh->EnhancementPresent);
  // Both copies of a frame carry the one stamp it got when it first left.
  EXPECT_EQ(hooks.frames[2]->Timestamp, 1234u);
  EXPECT_EQ(hooks.frames[3]->Timestamp, 1234u);
}

// Redundant copies reach the receiving flow in any order, several times over: each message
// reaches the application once, whole.
TEST(DatagramSendStep, RedundantCopiesReachTheApplicationOnce) {
  RedundantRig rig;
  RecordingHooks& hooks = rig.hooks;

  base::ManualClock clock;
  FakeDatagramSession sender;
  DatagramFlowImpl::Options o;
  o.redundant = true;
  DatagramFlowImpl out(sender, 1, clock, o);
  const size_t sizes[] = {10, 1300, 2601, 40};
  for (size_t n : sizes) {
    std::vector<uint8_t> m(n, static_cast<uint8_t>(n));
    ASSERT_EQ(out.Write(m).n, n);
  }
  RunDatagramSendStep(sender.Queue(), hooks);
  // 1300 bytes fit one piece, and 2601 is one byte more than two, so it takes three. That makes 6
  // frames, each on two paths: 12 packets.
  ASSERT_EQ(hooks.frames.size(), 2u * (1 + 1 + 3 + 1));

  FakeDatagramSession receiver;
  DatagramFlowImpl in(receiver, 1, clock, o);
  // Path 3's copies first, then path 1's, the later ones a second behind.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < hooks.frames.size(); ++i) {
      // Pass 0 skips everything but path 3, pass 1 skips path 3.
      if ((hooks.sent[i].first == 3) != (pass == 0)) continue;
      // Both path copies point to the same frame object, so it is copied here; moving out of it
      // would leave the second pass without its data.
      wire::DatagramFlowFrame copy = *hooks.frames[i];
      ASSERT_FALSE(in.AddDatagramFlowFrame(std::move(copy), clock.Now(), 0));
    }
    clock.Advance(base::Duration::Seconds(1));
  }
  // The fill byte is the low byte of the size, 10, 20, 41 and 40, so each message differs in
  // content as well as in length.
  for (size_t n : sizes) {
    std::vector<uint8_t> buf(70000);
    const IOResult r = in.Read(buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.n, n);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n),
              std::vector<uint8_t>(n, static_cast<uint8_t>(n)));
  }
  EXPECT_EQ(in.GetCounters().rcvReasmOKs, 4u);
  // The first pass brings all 6 pieces, so each of the 6 in the second pass is refused as a
  // duplicate.
  EXPECT_EQ(in.GetCounters().rcvDupFrames, 6u);
}

}  // namespace
}  // namespace quic
