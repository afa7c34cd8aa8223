// Loss recovery over a whole episode: the handler on a manual clock, a path of fixed round
// trip with optional outage, a receiver that acknowledges everything it got, and the path
// timer serviced every 5 ms as a path task does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "quic/test_tools/sent_packet_handler_fixture.h"

namespace quic::ackhandler::testing {
namespace {

constexpr Duration kService = Duration::Milliseconds(5);

struct PathCase {
  const char* name;
  Duration rtt;
  int windowPackets;
  int total;  // packets of data the application offers at the start
  Duration outageFrom, outageTo;  // both directions drop what is sent in [from, to)
  bool sampleFirst;               // an RTT sample before any data, as the handshake gives
};

struct Outcome {
  int delivered = 0;
  uint64_t sent = 0;
  uint64_t copies = 0;
  int rtos = 0;
  bool done = false;
  Duration srtt;
};

int CountRTOs(RecordingController& c) {
  std::vector<std::string> calls = c.Take();
  return static_cast<int>(std::count(calls.begin(), calls.end(), "RTO true"));
}

Outcome Drive(const PathCase& c, Duration limit) {
  SentHandlerFixture f;
  f.controller->followRTT = f.rtt;
  f.controller->window = static_cast<ByteCount>(c.windowPackets) * 1000;
  if (c.sampleFirst) f.rtt->UpdateRTT(c.rtt, Duration(), f.clock.Now());
  auto inOutage = [&](Time t) {
    return !t.Before(f.t0 + c.outageFrom) && t.Before(f.t0 + c.outageTo);
  };
  std::map<PacketNumber, int> dataOf;
  std::multimap<Time, PacketNumber> acksDue;  // by arrival at the sender
  std::set<PacketNumber> received;
  std::set<int> delivered;
  PacketNumber pn = 0, carrier = 0;
  int next = 0;
  Outcome o;
  const Duration step = Duration::Milliseconds(1);
  for (int64_t i = 0; i <= limit / step; ++i) {
    Time now = f.clock.Now();
    while (!acksDue.empty() && !acksDue.begin()->first.After(now)) {
      received.insert(acksDue.begin()->second);
      acksDue.erase(acksDue.begin());
      // Everything received so far, highest range first.
      std::vector<wire::AckRange> ranges;
      for (auto it = received.rbegin(); it != received.rend(); ++it) {
        if (!ranges.empty() && ranges.back().First == *it + 1) {
          ranges.back().First = *it;
        } else {
          ranges.push_back({*it, *it});
        }
      }
      if (ranges.size() == 1) ranges.clear();
      EXPECT_FALSE(f.Ack(*received.rbegin(), *received.begin(), ranges, ++carrier, now));
    }
    if (i % (kService / step) == 0) {
      Time a = f.handler->GetAlarmTimeout();
      if (!a.IsZero() && !a.After(now)) f.Alarm();
    }
    for (int k = 0; k < 100 && f.handler->SendingAllowed(false, kDefaultMaxTrackedPackets); ++k) {
      int data = -1;
      if (auto old = f.handler->DequeuePacketForRetransmission()) {
        data = dataOf[old->PacketNumber];
        ++o.copies;
      } else if (next < c.total) {
        data = next++;
      } else {
        break;
      }
      dataOf[++pn] = data;
      EXPECT_FALSE(f.Send(pn));
      ++o.sent;
      Time there = now + c.rtt / 2;
      if (!inOutage(now) && !inOutage(there)) {
        delivered.insert(data);
        acksDue.emplace(now + c.rtt, pn);
      }
    }
    o.rtos += CountRTOs(*f.controller);
    if (static_cast<int>(delivered.size()) == c.total && !f.handler->HasInflightPackets()) {
      o.done = true;
      break;
    }
    f.clock.Advance(step);
  }
  o.delivered = static_cast<int>(delivered.size());
  o.srtt = f.rtt->SmoothedRTT();
  return o;
}

TEST(SentPacketRecovery, EpisodesEndAndCopiesStayFew) {
  struct Want {
    PathCase path;
    uint64_t maxCopies;
    int maxRTOs;
  };
  const Want cases[] = {
      // No sample and a round trip above the 150 ms minimum delay until lost: the first late
      // ACK of a packet declared lost gives the sample, and the copies stop.
      {{"300ms no sample", Ms(300), 5, 40, Duration(), Duration(), false}, 10, 1},
      {{"300ms sampled", Ms(300), 5, 40, Duration(), Duration(), true}, 0, 0},
      // A 3 s outage: time-outs 200 ms, then 400 ms apart (the shift stops at 2), two copies
      // each, not one time-out per 5 ms service.
      {{"2-packet window, outage", Ms(100), 2, 60, Ms(1000), Ms(4000), true}, 26, 10},
      {{"5-packet window, outage", Ms(100), 5, 60, Ms(500), Ms(3500), true}, 26, 10},
  };
  for (const auto& w : cases) {
    SCOPED_TRACE(w.path.name);
    Outcome o = Drive(w.path, Duration::Seconds(30));
    EXPECT_TRUE(o.done) << o.delivered << " of " << w.path.total << " delivered";
    EXPECT_LE(o.copies, w.maxCopies) << o.sent << " sent";
    EXPECT_LE(o.rtos, w.maxRTOs);
    EXPECT_GE(o.srtt, w.path.rtt * 3 / 4);
    EXPECT_LE(o.srtt, w.path.rtt * 5 / 4);
  }
}

// Packet 1 acknowledged after 100 ms, so later packets are judged by probes and time-outs.
void Primed(SentHandlerFixture& f) {
  f.controller->followRTT = f.rtt;
  EXPECT_FALSE(f.Send(1));
  f.clock.Advance(Ms(100));
  EXPECT_FALSE(f.Ack(1, 1, {}, 1, f.clock.Now()));
  f.controller->Take();
}

TEST(SentPacketRecovery, TimeOutsBackOffWhileNothingComesBack) {
  SentHandlerFixture f;
  Primed(f);
  f.SendRange(2, 11);
  std::vector<Time> rtoAt;
  std::vector<Duration> announced;  // the time-out the handler gave after each one
  for (int i = 0; i <= 8000 / 5; ++i) {
    Time now = f.clock.Now();
    Time a = f.handler->GetAlarmTimeout();
    if (!a.IsZero() && !a.After(now)) {
      f.Alarm();
      if (CountRTOs(*f.controller) > 0) {
        rtoAt.push_back(now);
        // The next alarm lies in the future, one backed-off time-out away.
        Duration next = std::max(f.impl->ComputeRTOTimeout(), Ms(100));
        if (f.handler->HasInflightPackets()) {
          EXPECT_EQ(f.handler->GetAlarmTimeout(), now + next);
        }
        announced.push_back(next);
      }
    }
    f.clock.Advance(kService);
  }
  // 10 records: two probes, then each time-out takes two; the fourth empties the history.
  ASSERT_EQ(rtoAt.size(), 4u);
  for (size_t k = 1; k < rtoAt.size(); ++k) {
    Duration gap = rtoAt[k] - rtoAt[k - 1];
    EXPECT_GE(gap, announced[k - 1]) << k;
    EXPECT_LT(gap, announced[k - 1] + kService) << k;
  }
  EXPECT_EQ(announced[1], announced[0] * 2);
  EXPECT_EQ(announced[2], announced[1]);  // the shift stops at 2
  EXPECT_EQ(f.handler->GetAlarmTimeout(), Time());
}

TEST(SentPacketRecovery, ServicedEvery5msThroughAnOutageRunsFewTimeOuts) {
  // Copies and new data keep a small history going, so only the backoff limits time-outs.
  for (ByteCount window : {2000, 5000, 20000}) {
    SCOPED_TRACE(window);
    SentHandlerFixture f;
    Primed(f);
    PacketNumber pn = 1;
    int rtos = 0;
    for (int i = 0; i <= 3000 / 5; ++i) {
      for (auto n = f.DrainRetransmissions().size(); n > 0; --n) EXPECT_FALSE(f.Send(++pn));
      while (f.handler->GetBytesInFlight() < window) EXPECT_FALSE(f.Send(++pn));
      Time a = f.handler->GetAlarmTimeout();
      if (!a.IsZero() && !a.After(f.clock.Now())) f.Alarm();
      rtos += CountRTOs(*f.controller);
      f.clock.Advance(kService);
    }
    // Backed off by 1, 2, 4, 4... times the base, which is at least 100 ms.
    Duration base = std::max(congestion::RetransmissionDelayOf(*f.rtt), Ms(100));
    int bound = 0;
    Duration gap = base * 2;
    for (Duration t = base; t <= Duration::Seconds(3); t = t + gap, gap = std::min(gap * 2, base * 4)) {
      ++bound;
    }
    EXPECT_GE(rtos, 1);
    EXPECT_LE(rtos, bound) << "base " << base.Millis() << " ms";
  }
}

}  // namespace
}  // namespace quic::ackhandler::testing
