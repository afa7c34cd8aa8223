#include "mpcore/speedtest/msg_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/task.h"

namespace corvane::speedtest {
namespace {

using base::Duration;
using quic::value::ValueTime;

constexpr Duration HandlerMs(int64_t n) { return Duration::Milliseconds(n); }

class FakeProbeConn : public MetricConnection {
 public:
  std::string GetConnName() const override { return "eth0"; }
  std::string GetConnMode() const override { return "Direct"; }
  int GetIfType() const override { return if_type; }
  std::string LocalAddrText() const override { return "10.0.0.2:40000"; }
  std::string BestProbeAddr() const override { return best; }
  void SetBestRemoteAddr(const std::string& a) override {
    best = a;
    follows.push_back(a);
    handler->SetNormalProbeStartMsgID(a);
  }
  void SetT2AccProbeAddr(const std::string& a) override {
    t2_follows.push_back(a);
    handler->SetT2AccProbeAddr(a);
  }
  int if_type = 1;
  std::string best;
  std::vector<std::string> follows, t2_follows;
  MsgHandler* handler = nullptr;
};

class MsgHandlerTest : public ::testing::Test {
 protected:
  MsgHandlerTest() {
    MsgCheckConfig cfg;
    cfg.DetectTimeout = Duration::Seconds(2);
    handler = std::make_unique<MsgHandler>(conn, clock, cfg,
                                           [this](const MetricOutput& o) { outputs.push_back(o); });
    conn.handler = handler.get();
    handler->AttachObserver(normal);
    handler->AttachT2AccObserver(t2);
  }

  // Numbers, records and "sends" one probe to `addr`; returns its ID and echo time.
  std::pair<uint64_t, ValueTime> Send(const std::string& addr) {
    uint64_t id = handler->GenerateMsgID(addr);
    handler->WriteMsgHandler(addr, {id, clock.WallNow(), clock.Now(), Duration()}, conn.best);
    return {id, ValueTime::FromWall(clock.WallNow(), ValueTime::Zone::kFixed)};
  }
  void Reply(const std::string& from, uint64_t id, ValueTime sent, bool t2_flag = false,
             Duration after = Duration()) {
    ReceivedMessage m;
    m.RcvTime = clock.WallNow() + after;
    m.RemoteAddr = from;
    m.PublicAddr = "1.2.3.4:5555";
    m.Message.ID = id;
    m.Message.Timestamp = sent;
    m.Message.IsT2Acc = t2_flag;
    handler->HandleReceived(m);
  }
  std::vector<RTTStats> Drain(ConcreteObserver& o) {
    std::vector<RTTStats> v;
    while (auto s = o.Event().TryRecv()) v.push_back(*s);
    return v;
  }
  MsgSummaryStats Stats(const std::string& a) { return handler->GetStats(a)->Total.Summary; }

  base::ManualClock clock;
  FakeProbeConn conn;
  std::vector<MetricOutput> outputs;
  std::shared_ptr<ConcreteObserver> normal = std::make_shared<ConcreteObserver>("Direct", 64);
  std::shared_ptr<ConcreteObserver> t2 = std::make_shared<ConcreteObserver>("T2ACC", 64);
  std::unique_ptr<MsgHandler> handler;
};

TEST_F(MsgHandlerTest, NumberingPerAddress) {
  EXPECT_EQ(handler->GenerateMsgID("a:1"), 1u);
  EXPECT_EQ(handler->GenerateMsgID("a:1"), 2u);
  EXPECT_EQ(handler->GenerateMsgID("b:1"), 1u);
  handler->SetT2AccProbeAddr("t:1");
  EXPECT_EQ(handler->GenerateMsgID("t:1"), 1u);
  // A new table counts from 1 again, except the T2ACC address, and forgets the best start.
  handler->SetNormalProbeStartMsgID("a:1");
  EXPECT_EQ(handler->NormalProbeStartMsgID(), 3u);
  handler->SetProbeAddrs({"a:1", "c:1", "c:1"});
  EXPECT_EQ(handler->NormalProbeStartMsgID(), kNoBestStartMsgID);
  EXPECT_EQ(handler->GenerateMsgID("a:1"), 1u);
  EXPECT_EQ(handler->GenerateMsgID("t:1"), 2u);
  EXPECT_FALSE(handler->GetStats("b:1").has_value());
}

TEST_F(MsgHandlerTest, SweepAndLossOutputs) {
  handler->SetProbeAddrs({"a:1"});
  // Before a best address nothing is reported for a loss.
  Send("a:1");
  clock.Advance(HandlerMs(1996));
  handler->OnMsgSentCheck("a:1", conn.best);
  EXPECT_TRUE(Drain(*normal).empty());
  EXPECT_TRUE(outputs.empty());

  conn.SetBestRemoteAddr("a:1");
  Send("a:1");
  clock.Advance(HandlerMs(1994));
  handler->OnMsgSentCheck("a:1", conn.best);
  EXPECT_TRUE(Drain(*normal).empty());  // 1.994 s is not past 2 s - 5 ms
  clock.Advance(HandlerMs(2));
  handler->OnMsgSentCheck("a:1", conn.best);
  auto lost = Drain(*normal);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost[0].Lost);
  EXPECT_EQ(lost[0].RTT, Duration::Seconds(2));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].Rtt, kLostOutputRtt);
  EXPECT_EQ(outputs[0].PublicAddr, "");
  EXPECT_EQ(outputs[0].RemoteAddr, "a:1");
  EXPECT_EQ(outputs[0].AccMode, 100);
  EXPECT_EQ(outputs[0].Timestamp,
            (clock.WallNow().UnixNanos() - HandlerMs(1996).Nanos()) / 1000000);
  EXPECT_EQ(Stats("a:1").Tx, 2u);
  EXPECT_EQ(Stats("a:1").Rx, 0u);

  // An address that is both the best and the T2ACC one reports both; T2 outputs use 1001.
  handler->SetT2AccProbeAddr("a:1");
  Send("a:1");
  clock.Advance(HandlerMs(2000));
  handler->OnMsgSentCheck("a:1", conn.best);
  EXPECT_EQ(Drain(*normal).size(), 1u);
  EXPECT_EQ(Drain(*t2).size(), 1u);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[2].IfType, 1001);
}

TEST_F(MsgHandlerTest, RepliesStatisticsAndBestAddress) {
  handler->SetProbeAddrs({"a:1", "b:1", "c:1"});
  // Fast phase: replies only feed the statistics.
  for (int round = 0; round < 3; ++round) {
    auto a = Send("a:1");
    auto b = Send("b:1");
    auto c = Send("c:1");
    clock.Advance(HandlerMs(50));
    Reply("a:1", a.first, a.second);
    Reply("c:1", c.first, c.second, false, HandlerMs(30));
    if (round < 2) Reply("b:1", b.first, b.second, false, Duration() - HandlerMs(40));
  }
  EXPECT_TRUE(Drain(*normal).empty());
  EXPECT_EQ(Stats("a:1").Rx, 3u);
  EXPECT_EQ(Stats("a:1").AvgRTT, HandlerMs(50));
  EXPECT_EQ(Stats("c:1").AvgRTT, HandlerMs(80));
  // b has the lowest average but only 2 replies.
  EXPECT_EQ(Stats("b:1").Rx, 2u);
  EXPECT_EQ(handler->SelectBestProbeAddr(), "a:1");

  conn.SetBestRemoteAddr("a:1");
  const uint64_t start = handler->NormalProbeStartMsgID();
  EXPECT_EQ(start, 4u);
  auto next = Send("a:1");
  clock.Advance(HandlerMs(20));
  Reply("a:1", next.first, next.second);
  Reply("a:1", 3, next.second);  // below the start: statistics only
  auto s = Drain(*normal);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].RTT, HandlerMs(20));
  EXPECT_FALSE(s[0].Lost);
  EXPECT_EQ(outputs.back().Rtt, 20);
  EXPECT_EQ(outputs.back().PublicAddr, "1.2.3.4:5555");
  // Duplicates lift Rx above Tx; loss rate and average then keep their values.
  MsgSummaryStats before = Stats("a:1");
  Reply("a:1", next.first, next.second, false, HandlerMs(500));
  EXPECT_EQ(Stats("a:1").Rx, before.Rx + 1);
  EXPECT_GT(Stats("a:1").Rx, Stats("a:1").Tx);
  EXPECT_EQ(Stats("a:1").AvgRTT, before.AvgRTT);
  EXPECT_EQ(Stats("a:1").MaxRTT, HandlerMs(520));
  // A reply at the time-out is discarded.
  const uint32_t rx = Stats("a:1").Rx;
  Reply("a:1", next.first, next.second, false, HandlerMs(1980));
  EXPECT_EQ(Stats("a:1").Rx, rx);
  // An unusable round-trip time only counts.
  Reply("a:1", next.first, next.second, false, Duration() - HandlerMs(100));
  EXPECT_EQ(Stats("a:1").Rx, rx + 1);
  EXPECT_EQ(Stats("a:1").MinRTT, HandlerMs(20));
}

TEST_F(MsgHandlerTest, StraySourcesCannotRetarget) {
  handler->SetProbeAddrs({"a:1", "c:1"});
  conn.SetBestRemoteAddr("a:1");
  auto a = Send("a:1");
  auto c = Send("c:1");
  clock.Advance(HandlerMs(10));
  // A sender that was never probed, with a high ID: dropped, nothing changes.
  Reply("6.6.6.6:1", a.first, a.second);
  Reply("6.6.6.6:1", 999999, a.second);
  // A probe address answering an ID it was not sent: dropped too.
  Reply("c:1", c.first + 5, c.second);
  EXPECT_TRUE(conn.follows.size() == 1 && Drain(*normal).empty() && outputs.empty());
  EXPECT_EQ(Stats("c:1").Rx, 0u);
  // The best server answering from another probe address with a matching ID is followed.
  Reply("c:1", c.first, c.second);
  ASSERT_EQ(conn.follows.size(), 2u);
  EXPECT_EQ(conn.best, "c:1");
  EXPECT_EQ(Drain(*normal).size(), 1u);

  // T2ACC: the configured server answering from a new address with a matching ID moves the
  // T2ACC probes there; a T2 reply nobody asked for is dropped.
  conn.SetT2AccProbeAddr("t:1");
  auto t = Send("t:1");
  clock.Advance(HandlerMs(10));
  Reply("x:9", 77, t.second, true);
  EXPECT_TRUE(conn.t2_follows.size() == 1 && Drain(*t2).empty());
  Reply("t:2", t.first, t.second, true);
  ASSERT_EQ(conn.t2_follows.size(), 2u);
  EXPECT_EQ(handler->T2AccProbeAddr(), "t:2");
  EXPECT_EQ(Drain(*t2).size(), 1u);
  EXPECT_EQ(outputs.back().IfType, 1001);
  // Replies from the T2ACC address itself are taken whatever their number.
  Reply("t:2", 1234, t.second, true);
  EXPECT_EQ(Drain(*t2).size(), 1u);
}

TEST_F(MsgHandlerTest, WorkerEndsWithContext) {
  handler->SetProbeAddrs({"a:1"});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Task w = base::Spawn("probe-worker", [&] { handler->StartReceivedMsgWorker(*ctx); });
  auto a = Send("a:1");
  ReceivedMessage m;
  m.RcvTime = clock.WallNow() + HandlerMs(5);
  m.RemoteAddr = "a:1";
  m.Message.ID = a.first;
  m.Message.Timestamp = a.second;
  ASSERT_TRUE(handler->SendReceivedMsgToWorker(m, *ctx));
  for (int i = 0; i < 1000000 && Stats("a:1").Rx == 0; ++i) std::this_thread::yield();
  EXPECT_EQ(Stats("a:1").Rx, 1u);
  ctx->Cancel();
  w.Join();
  EXPECT_FALSE(handler->SendReceivedMsgToWorker(m, *ctx));
}

}  // namespace
}  // namespace corvane::speedtest
