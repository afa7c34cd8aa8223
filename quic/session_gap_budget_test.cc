// A gateway that parks one-byte STREAM frames behind holes on the client's own streams, each
// stream below its own gap limit: the session's shared budget of holes is what ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/server.h"
#include "quic/stream.h"
#include "quic/stream_frame_sorter.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

// Sent as a control frame, which the packer sizes by MinLength alone: counts its data too.
struct GapBudgetControlFrame final : wire::StreamFrame {
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber v) const override {
    base::Result<protocol::ByteCount> n = wire::StreamFrame::MinLength(v);
    if (!n) return n;
    return *n + DataLen();
  }
};

// One-byte frames on `id`, each behind a hole of its own.
void GapBudgetPark(Session& gw, protocol::StreamID id, size_t frames) {
  for (size_t j = 0; j < frames; ++j) {
    auto f = std::make_shared<GapBudgetControlFrame>();
    f->StreamID = id;
    f->Offset = 1 + 2 * j;
    f->DataLenPresent = true;
    f->Data.assign(1, 0x5a);
    gw.QueueFrameForPeer(f);
  }
}

TEST(SessionGapBudgetTest, OwnStreamsFilledBehindHolesEndTheSessionAtTheSharedBudget) {
  constexpr size_t kFrames = kMaxStreamFrameSorterGaps - 100;
  const size_t fitting = kMaxSessionSorterGaps / kFrames;  // streams the budget holds whole
  std::mutex mu;
  std::shared_ptr<Session> gw;
  testing::SessionLoopback lb([&](const ServerConnection& sc) {
    std::lock_guard l(mu);
    gw = sc.session;
  });
  ASSERT_TRUE(lb.server);
  auto c = DialMultiAddrs({lb.addr}, lb.tls, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto sess = (*c)->CurrentSession();
  ASSERT_FALSE(sess->WaitUntilHandshakeComplete());
  std::vector<std::shared_ptr<StreamImpl>> own;
  for (size_t k = 0; k <= fitting; ++k) {
    auto s = sess->OpenStreamSync();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    own.push_back(std::dynamic_pointer_cast<StreamImpl>(*s));
    ASSERT_TRUE(own.back());
  }
  std::shared_ptr<Session> peer;
  for (int i = 0; i < 3000 && !peer; ++i) {
    {
      std::lock_guard l(mu);
      peer = gw;
    }
    if (!peer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(peer);
  ASSERT_FALSE(peer->WaitUntilHandshakeComplete());

  // As many streams as the budget holds whole: all parked, the session stays.
  for (size_t k = 0; k < fitting; ++k) GapBudgetPark(*peer, own[k]->StreamID(), kFrames);
  auto holes = [&] {
    size_t n = 0;
    for (auto& s : own) n += s->FrameQueueStatus().first - 1;
    return n;
  };
  for (int i = 0; i < 3000 && holes() < fitting * kFrames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(holes(), fitting * kFrames);
  EXPECT_FALSE(sess->Context()->IsDone()) << sess->CloseReason().Text();

  // One stream more, itself far below its own limit: the session ends as past that limit.
  GapBudgetPark(*peer, own[fitting]->StreamID(), kFrames);
  for (int i = 0; i < 3000 && !sess->Context()->IsDone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sess->Context()->IsDone());
  EXPECT_EQ(sess->CloseReason().Text(), ErrTooManyGaps().Text());
  own.clear();
  (*c)->Close({});
  lb.server->Close();
}

}  // namespace
}  // namespace quic
