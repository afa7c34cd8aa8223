// Messages of every size up to the limit through a flow, the wire codec, a link that loses,
// duplicates and reorders frames (seeded), a peer flows map and its flow: each message arrives
// whole and exactly once when all its pieces got through, and not at all otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "quic/byte_pools.h"
#include "quic/datagram_fake_session.h"
#include "quic/datagram_flows_map.h"
#include "quic/deadline_error.h"

namespace quic {
namespace {

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct LinkResult {
  size_t sent = 0, delivered = 0, complete = 0, badHash = 0, duplicated = 0, unexpected = 0;
  uint64_t dupFramesRefused = 0;
};

LinkResult RunLink(uint64_t seed, size_t messages) {
  constexpr protocol::VersionNumber kVersion = protocol::Version39;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  base::ManualClock clock;
  test_tools::FakeDatagramSession tx, rx;
  DatagramFlowImpl sender(tx, 1, clock, {});
  auto params = handshake::NewConnectionParamatersManager({});
  DatagramFlowsMap peer({.perspective = protocol::PerspectiveServer}, *params, clock,
                        [&](protocol::DatagramFlowID id) {
                          return std::make_shared<DatagramFlowImpl>(rx, id, clock,
                                                                    DatagramFlowImpl::Options{});
                        });

  LinkResult res;
  std::map<uint32_t, uint64_t> hashOf;           // message index -> hash
  std::map<uint32_t, std::set<uint64_t>> missing;  // message index -> pieces not through yet
  std::set<uint32_t> seen;
  std::vector<base::Bytes> inFlight;  // encoded frames on the link, reordered in a window

  auto deliverOne = [&](base::Bytes&& wireFrame) {
    base::ByteReader r(wireFrame.data(), wireFrame.size());
    auto f = wire::ParseDatagramFlowFrame(r, kVersion);
    ASSERT_TRUE(f.ok());
    missing[f->SeqNum].erase(f->FragOffset);
    auto flow = peer.GetOrOpenDatagramFlow(f->FlowID);
    ASSERT_TRUE(flow.ok());
    ASSERT_TRUE(*flow);
    ASSERT_FALSE((*flow)->AddDatagramFlowFrame(std::move(*f), {}, 0));
  };
  auto linkSend = [&](base::Bytes&& b) {
    if (coin(rng) < 0.02) return;  // lost
    if (coin(rng) < 0.03) inFlight.push_back(b);  // duplicated
    inFlight.push_back(std::move(b));
    if (inFlight.size() >= 16) {
      std::uniform_int_distribution<size_t> pick(0, inFlight.size() - 1);
      const size_t k = pick(rng);
      std::swap(inFlight[k], inFlight.back());
      base::Bytes out = std::move(inFlight.back());
      inFlight.pop_back();
      deliverOne(std::move(out));
    }
  };

  std::vector<uint8_t> msg;
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint32_t i = 1; i <= messages; ++i) {
    size_t n;
    const double c = coin(rng);
    if (i <= 4) {
      n = std::vector<size_t>{1300, 1301, 2600, kMaxDatagramMessageSize}[i - 1];
    } else if (c < 0.4) {
      n = std::uniform_int_distribution<size_t>(8, 1300)(rng);
    } else if (c < 0.85) {
      n = std::uniform_int_distribution<size_t>(1301, 9000)(rng);
    } else {
      n = std::uniform_int_distribution<size_t>(9001, kMaxDatagramMessageSize)(rng);
    }
    msg.resize(n);
    for (auto& b : msg) b = static_cast<uint8_t>(byte(rng));
    std::memcpy(msg.data(), &i, sizeof(i));
    hashOf[i] = Fnv1a(msg.data(), n);
    for (size_t off = 0; off < n; off += kDatagramFragmentSize) missing[i].insert(off);
    EXPECT_EQ(sender.Write(msg).n, n);
    ++res.sent;
    for (auto& fr : tx.Drain()) {
      base::Bytes b;
      EXPECT_FALSE(fr->Write(b, kVersion));
      linkSend(std::move(b));
    }
    if (i % 50 == 0) {
      clock.Advance(base::Duration::Milliseconds(100));
      (void)peer.Iterate([&](DatagramFlowImpl& f) -> std::pair<bool, base::Error> {
        f.DropExpiredReassemblies(clock.Now());
        return {true, {}};
      });
    }
  }
  while (!inFlight.empty()) {
    deliverOne(std::move(inFlight.back()));
    inFlight.pop_back();
  }
  for (const auto& [i, m] : missing) res.complete += m.empty() ? 1 : 0;

  auto flow = *peer.GetOrOpenDatagramFlow(1);
  flow->SetReadDeadline(clock.Now());
  std::vector<uint8_t> buf(kMaxDatagramMessageSize);
  for (;;) {
    IOResult r = flow->Read(buf);
    if (r.err) {
      EXPECT_TRUE(r.err.Same(DeadlineError()));
      break;
    }
    uint32_t i;
    std::memcpy(&i, buf.data(), sizeof(i));
    if (!hashOf.count(i) || !missing[i].empty()) {
      ++res.unexpected;
      continue;
    }
    if (!seen.insert(i).second) ++res.duplicated;
    if (Fnv1a(buf.data(), r.n) != hashOf[i]) ++res.badHash;
    ++res.delivered;
  }
  res.dupFramesRefused = flow->GetCounters().rcvDupFrames;
  EXPECT_EQ(flow->GetCounters().rcvReasmOKs, res.delivered);
  EXPECT_EQ(flow->SorterStats().singleFrames, 0u);
  return res;
}

TEST(DatagramLinkTest, WholeMessagesOnlyOverALossyReorderingLink) {
  std::vector<size_t> idleBefore, idleAfter;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      for (int c = 0; c < BytePools().Classes(); ++c) idleBefore.push_back(BytePools().Idle(c));
    }
    const LinkResult r = RunLink(20261215, 1500);
    EXPECT_EQ(r.sent, 1500u);
    EXPECT_EQ(r.badHash, 0u);
    EXPECT_EQ(r.duplicated, 0u);
    EXPECT_EQ(r.unexpected, 0u);
    EXPECT_EQ(r.delivered, r.complete);  // every message whose pieces all got through
    EXPECT_LT(r.delivered, r.sent);      // and the link did lose some
    EXPECT_GT(r.delivered, r.sent / 2);
    EXPECT_GT(r.dupFramesRefused, 0u);
  }
  // The same run again takes every reassembly buffer from the pools and gives it back: no
  // class lost idle buffers. (Messages over the largest class come back into that class.)
  for (int c = 0; c < BytePools().Classes(); ++c) idleAfter.push_back(BytePools().Idle(c));
  for (int c = 0; c + 1 < BytePools().Classes(); ++c) EXPECT_EQ(idleAfter[c], idleBefore[c]) << c;
  EXPECT_GE(idleAfter.back(), idleBefore.back());
}

}  // namespace
}  // namespace quic
