/*
 * Drives connections and the registry with a fake service, an in-memory socket and a clock moved
 * by hand, so that send times and round trips are exact. The tasks run on their own threads of
 * control, so a step advances the clock and then waits with Eventually for the effect; without
 * that wait the clock would outrun the tasks. The fixture's Open starts a connection and TearDown
 * ends it. One test uses loopback sockets for what only a kernel can show, and the registry tests
 * use connections that are never started.
 */
#include "mpcore/speedtest/probe_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/net/udp_socket.h"
#include "base/task.h"
#include "mpcore/speedtest/acc_mode.h"
#include "quic/test_tools/eventually.h"

namespace corvane::speedtest {
namespace {

using base::Duration;
using quic::test_tools::Eventually;

constexpr Duration ConnMs(int64_t n) { return Duration::Milliseconds(n); }

struct ProbeConnDatagram {
  base::Bytes data;
  base::net::UDPAddr addr;
};

// An in-memory probe socket: what the connection sends is kept; replies are queued by the
// test; Close ends a blocked read with the closed-socket error.
class FakeProbeSocket : public base::net::PacketConn {
 public:
  // Counts the attempt before anything else, so a read that fails or is still blocked is included.
  // Scripted failures come first, then queued datagrams. As with a UDP socket, a datagram longer
  // than the buffer is cut to n bytes, which is what the oversize test relies on.
  base::Result<size_t> ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) override {
    reads.fetch_add(1);
    if (failing_reads.load() > 0) {
      failing_reads.fetch_sub(1);
      return base::Error::New("read: connection refused");
    }
    auto d = inbox.Recv();
    if (!d) return base::Error::New(base::net::kErrClosedText);
    size_t k = std::min(n, d->data.size());
    std::copy(d->data.begin(), d->data.begin() + static_cast<std::ptrdiff_t>(k), p);
    from = d->addr;
    return k;
  }
  base::Error WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) override {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back({base::Bytes(b.begin(), b.end()), to});
    return {};
  }
  base::Error Close() override {
    inbox.Close();
    return {};
  }
  // The fixed port is the 1011 that the system rule checks expect.
  base::net::UDPAddr LocalAddr() const override {
    return *base::net::UDPAddr::Parse("10.0.0.2:1011");
  }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}

  std::vector<ProbeConnDatagram> TakeSent() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<ProbeConnDatagram> v;
    v.swap(sent);
    return v;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> l(mu);
    return sent.size();
  }

  base::Chan<ProbeConnDatagram> inbox{64};
  std::atomic<int> failing_reads{0};  // reads that fail with a passing error first
  std::atomic<int> reads{0};
  std::mutex mu;
  std::vector<ProbeConnDatagram> sent;
};

// A real socket that records the length of every datagram it hands to the reader.
class ProbeConnRecordingSocket : public base::net::PacketConn {
 public:
  explicit ProbeConnRecordingSocket(std::unique_ptr<base::net::PacketConn> s) : s_(std::move(s)) {}
  // Records the length exactly as the reader receives it, so a test can tell a dropped datagram
  // from one that never arrived.
  base::Result<size_t> ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) override {
    auto r = s_->ReadFrom(p, n, from);
    if (r.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      lengths_.push_back(*r);
    }
    return r;
  }
  base::Error WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) override {
    return s_->WriteTo(b, to);
  }
  base::Error Close() override { return s_->Close(); }
  base::net::UDPAddr LocalAddr() const override { return s_->LocalAddr(); }
  void SetReadDeadline(base::Time t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { s_->SetWriteDeadline(t); }
  std::vector<size_t> Lengths() {
    std::lock_guard<std::mutex> l(mu_);
    return lengths_;
  }

 private:
  std::unique_ptr<base::net::PacketConn> s_;
  std::mutex mu_;
  std::vector<size_t> lengths_;
};

// Stands in for the metric service and keeps what it is told. The connection's tasks call it while
// the test reads, so the recorded lists and best are guarded by mu; addrs and t2 are not, and have
// to be set before a connection is made. T2ACC probing counts as on whenever t2 is not empty.
class FakeProbeService : public ProbeConnService {
 public:
  std::vector<std::shared_ptr<Observer>> GetObservers() override { return {direct, t2obs}; }
  std::vector<std::string> GetProbeAddrs() override { return addrs; }
  std::string GetBestProbeAddr() override {
    std::lock_guard<std::mutex> l(mu);
    return best;
  }
  void SetBestProbeAddr(const std::string& a) override {
    std::lock_guard<std::mutex> l(mu);
    if (best.empty()) best = a;
  }
  bool IsStartT2AccProbe() override { return !t2.empty(); }
  std::string GetT2AccProbeAddr() override { return t2; }
  std::string GetDefaultAccMode() override { return "Bonding"; }
  void AddSystemRule(const std::string& mode, int port) override {
    std::lock_guard<std::mutex> l(mu);
    rules.push_back(base::Sprintf("add %s %d", mode, port));
  }
  void DeleteSystemRule(const std::string& mode, int port) override {
    std::lock_guard<std::mutex> l(mu);
    rules.push_back(base::Sprintf("delete %s %d", mode, port));
  }
  void NotifyStatus(int code, const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    statuses.push_back(text);
  }
  void NotifyBestProbeAddr(const BestProbeAddrEvent& e) override {
    std::lock_guard<std::mutex> l(mu);
    best_events.push_back(e.ProbeAddr + " " + e.MetricObject);
  }
  void NotifyMetricOutput(const MetricOutput& o) override {
    std::lock_guard<std::mutex> l(mu);
    outputs.push_back(o);
  }
  std::vector<MetricOutput> Outputs() {
    std::lock_guard<std::mutex> l(mu);
    return outputs;
  }

  std::mutex mu;
  std::vector<std::string> addrs = {"127.0.0.1:19100", "127.0.0.1:19101", "127.0.0.1:19102"};
  std::string best, t2;
  std::vector<std::string> rules, statuses, best_events;
  std::vector<MetricOutput> outputs;
  std::shared_ptr<ConcreteObserver> direct = std::make_shared<ConcreteObserver>("Direct", 256);
  std::shared_ptr<ConcreteObserver> t2obs = std::make_shared<ConcreteObserver>("T2ACC", 256);
};

class ProbeConnectionTest : public ::testing::Test {
 protected:
  // Builds a connection with is_master set and runs Start on its own task. The number of failing
  // reads is a parameter because it has to be in place before the reader's first read. The raw
  // sock pointer stays valid as long as conn holds the connection.
  void Open(std::string name, std::string mode, int if_type = 1, int failing_reads = 0) {
    auto s = std::make_unique<FakeProbeSocket>();
    s->failing_reads = failing_reads;
    sock = s.get();
    conn = std::make_shared<Connection>(service, registry, clock, std::move(s), name, if_type, mode,
                                        true);
    start = base::Spawn("probe-start", [c = conn] { c->Start(); });
    // Four pending timers mean the writer has armed its ticker, selection timer and two loss
    // timers. Advancing the clock earlier would let them count from a later time and shift each
    // step that follows.
    ASSERT_TRUE(Eventually([&] { return registry.Len() == 1 && clock.Pending() >= 4; }));
  }
  // Also works after a test that ended the connection itself, since Stop returns once the context
  // is done. The join keeps the Start task from outliving the fixture members it refers to.
  void TearDown() override {
    if (conn) conn->Stop();
    start.Join();
  }
  // Answers a sent probe as a probe server would, from `from` (its destination by default).
  void Answer(const ProbeConnDatagram& d, std::string from = {}) {
    base::Bytes reply;
    // A reply is the sender's public address, a tab and the probe's bytes unchanged; Unpack splits
    // it in that form.
    std::string pub = "1.2.3.4:5555\t";
    reply.assign(pub.begin(), pub.end());
    reply.insert(reply.end(), d.data.begin(), d.data.end());
    auto addr = from.empty() ? d.addr : *base::net::UDPAddr::Parse(from);
    ASSERT_TRUE(sock->inbox.TrySend({reply, addr}));
  }
  uint32_t Rx(const std::string& a) {
    auto s = conn->Handler().GetStats(a);
    return s ? s->Total.Summary.Rx : 0;
  }
  // A sent probe lacks the address part of a reply, so a lone tab is put in front to let Unpack
  // read it.
  uint64_t IdOf(const ProbeConnDatagram& d) {
    base::Bytes in = {'\t'};
    in.insert(in.end(), d.data.begin(), d.data.end());
    std::string pub;
    MetricMessage m;
    EXPECT_FALSE(MessagePacker().Unpack(in, pub, m));
    return m.ID;
  }

  base::ManualClock clock;
  FakeProbeService service;
  ConnManager registry;
  FakeProbeSocket* sock = nullptr;
  std::shared_ptr<Connection> conn;
  base::Task start;
};

TEST_F(ProbeConnectionTest, FastPhaseSelectionNormalPhaseAndLosses) {
  // Selection off the fast ticks' grid, so each step below has one thing due.
  MetricUserConfig cfg = GetUserConfig("Direct");
  // Ticks fall on multiples of 200 ms, so a selection at 2900 ms lies between the 14th tick at
  // 2800 and the next at 3000.
  cfg.ProbeCfg.MinTimeForSelectProbePoint = ConnMs(2900);
  SetMetricCfg(kAccModeDirect, false, cfg);
  service.t2 = "127.0.0.1:19200";
  Open("eth0", "Direct", 2);
  // The connection copied its probe settings when it was made, so the shared configuration can be
  // restored already, before a later assertion can end the test.
  ResetMetricConfigForTest();
  const auto& a = service.addrs;
  // Fast phase: every 200 ms one probe to each address; 19100 answers in 20 ms, 19101 in
  // 40 ms, 19102 never.
  for (int round = 0; round < 14; ++round) {
    // Each later round has already spent 40 ms on its two answers, so 160 ms more reaches the next
    // tick. The loop ends at 240 + 13 * 200 = 2840 ms, and the 60 ms after it reach the selection
    // at 2900.
    clock.Advance(round == 0 ? ConnMs(200) : ConnMs(160));
    ASSERT_TRUE(Eventually([&] { return sock->SentCount() == 3; })) << round;
    auto sent = sock->TakeSent();
    clock.Advance(ConnMs(20));
    Answer(sent[0]);
    ASSERT_TRUE(Eventually([&] { return Rx(a[0]) == static_cast<uint32_t>(round + 1); }));
    clock.Advance(ConnMs(20));
    Answer(sent[1]);
    ASSERT_TRUE(Eventually([&] { return Rx(a[1]) == static_cast<uint32_t>(round + 1); }));
  }
  EXPECT_TRUE(conn->GetBestRemoteAddr().empty());
  // Selection: the lowest average with at least 3 replies, offered process-wide.
  clock.Advance(ConnMs(60));
  ASSERT_TRUE(Eventually([&] { return !conn->GetBestRemoteAddr().empty(); }));
  EXPECT_EQ(conn->GetBestRemoteAddr(), a[0]);
  EXPECT_EQ(service.GetBestProbeAddr(), a[0]);
  // Reading the list without the lock works because the writer notifies the service before it sets
  // the best address awaited above.
  ASSERT_EQ(service.best_events.size(), 1u);
  EXPECT_EQ(service.best_events[0], a[0] + " eth0");
  sock->TakeSent();

  // Normal phase: one probe a second to the best address plus one T2ACC probe.
  clock.Advance(ConnMs(1000));
  ASSERT_TRUE(Eventually([&] { return sock->SentCount() == 2; }));
  auto sent = sock->TakeSent();
  EXPECT_EQ(sent[0].addr.String(), a[0]);
  EXPECT_EQ(sent[1].addr.String(), service.t2);
  clock.Advance(ConnMs(30));
  Answer(sent[0]);
  Answer(sent[1]);
  ASSERT_TRUE(Eventually([&] { return service.direct->Event().Size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return service.t2obs->Event().Size() == 1; }));
  auto s = service.direct->Event().TryRecv();
  EXPECT_EQ(s->RTT, ConnMs(30));
  EXPECT_EQ(s->Name, "eth0");
  // The output follows the sample.
  ASSERT_TRUE(Eventually([&] { return service.Outputs().size() == 2; }));
  auto outs = service.Outputs();
  EXPECT_EQ(outs[1].IfType, 1002);
  EXPECT_EQ(outs[0].Rtt, 30);

  // An unanswered probe is lost 2 s later: sample with the lost flag, output 60000.
  clock.Advance(ConnMs(970));
  ASSERT_TRUE(Eventually([&] { return sock->SentCount() == 2; }));
  sock->TakeSent();
  // The probes dropped above left at 4900 ms, one normal interval after those of 3900. These steps
  // go to 5900, 6900 and 7900, so the 2 s limit passes at 6900 and the last step leaves a margin.
  for (int k = 0; k < 3; ++k) {
    clock.Advance(ConnMs(1000));
    ASSERT_TRUE(Eventually([&] { return sock->SentCount() == 2; }));
    sock->TakeSent();
  }
  ASSERT_TRUE(Eventually([&] { return service.direct->Event().Size() >= 1; }));
  auto lost = service.direct->Event().TryRecv();
  EXPECT_TRUE(lost->Lost);
  EXPECT_EQ(lost->RTT, Duration::Seconds(2));
  EXPECT_TRUE(Eventually([&] {
    for (const MetricOutput& o : service.Outputs()) {
      if (o.Rtt == kLostOutputRtt) return true;
    }
    return false;
  }));
}

TEST_F(ProbeConnectionTest, OversizedAndStrayRepliesAreDropped) {
  Open("eth0", "Direct");
  clock.Advance(ConnMs(200));
  ASSERT_TRUE(Eventually([&] { return sock->SentCount() == 3; }));
  auto sent = sock->TakeSent();
  clock.Advance(ConnMs(10));
  ProbeConnDatagram big = sent[0];
  // With the 13 bytes that Answer puts in front, the reply is 1137 bytes. The reader's buffer
  // takes 1025 of them, one over the limit, so it is dropped before unpacking.
  big.data.resize(Connection::kMaxReply + 100, 0);
  Answer(big);
  Answer(sent[0], "6.6.6.6:1");  // no record for that source: no statistics
  Answer(sent[0]);
  ASSERT_TRUE(Eventually([&] { return Rx(service.addrs[0]) == 1; }));
  EXPECT_EQ(Rx(service.addrs[0]), 1u);
  // Numbering starts at 1 for an address.
  EXPECT_EQ(IdOf(sent[0]), 1u);
}

TEST_F(ProbeConnectionTest, ClosedSocketEndsTheConnection) {
  Open("Bonding", "Bonding");
  EXPECT_EQ(service.rules[0], "add Global 1011");  // the default mode takes the Global action
  // Closing the socket is all the test does here: the reader's own Stop has to cancel the context
  // and bring Start to its end.
  sock->Close();
  // The reader leaves at once and the connection winds down and leaves the registry.
  ASSERT_TRUE(Eventually([&] { return conn->Ended() && registry.Len() == 0; }));
  start.Join();
  // Read after the join, when no task is left that could still add a rule.
  EXPECT_EQ(service.rules.back(), "delete Bonding 1011");
}

TEST_F(ProbeConnectionTest, PassingReadErrorsBackOffAndReadingGoesOn) {
  Open("eth0", "Direct", 1, 2);
  // Each failed read waits on the clock before the next: without the pause the reader would
  // spin and arm nothing (4 writer timers, then the pause).
  ASSERT_TRUE(Eventually([&] { return clock.Pending() >= 5; }));
  // One attempt and a fifth timer show that the reader is in its pause, not looping.
  EXPECT_EQ(sock->reads.load(), 1);
  clock.Advance(ConnMs(10));
  ASSERT_TRUE(Eventually([&] { return sock->reads.load() == 2 && clock.Pending() >= 5; }));
  clock.Advance(ConnMs(10));
  // The third read is past the two scripted failures and blocks on the empty inbox, so it is
  // counted but does not return.
  ASSERT_TRUE(Eventually([&] { return sock->reads.load() == 3; }));
  EXPECT_FALSE(conn->Ended());
  // Past the errors, replies are read as before.
  clock.Advance(ConnMs(180));
  ASSERT_TRUE(Eventually([&] { return sock->SentCount() == 3; }));
  auto sent = sock->TakeSent();
  Answer(sent[0]);
  ASSERT_TRUE(Eventually([&] { return Rx(service.addrs[0]) == 1; }));
}

// The same over a real loopback socket: a reply longer than 1024 bytes whose first 1024
// bytes hold a whole reply is dropped, not decoded cut; closing the socket while the reader
// waits in the kernel ends the connection at once.
TEST(ProbeConnectionUdpTest, OversizedReplyDroppedAndCloseEndsReader) {
  base::ManualClock clock;
  FakeProbeService service;
  ConnManager registry;
  auto lo = *base::net::UDPAddr::Parse("127.0.0.1:0");
  // The sockets use the system clock because their deadlines are real time, while the connection's
  // timers follow the manual clock.
  auto server = base::net::UDPSocket::Listen(lo, base::SystemClock());
  auto probe = base::net::UDPSocket::Listen(lo, base::SystemClock());
  ASSERT_TRUE(server.ok() && probe.ok());
  const std::string server_addr = (*server)->LocalAddr().String();
  service.addrs = {server_addr};
  auto rec = std::make_unique<ProbeConnRecordingSocket>(std::move(*probe));
  ProbeConnRecordingSocket* recorder = rec.get();
  auto conn = std::make_shared<Connection>(service, registry, clock, std::move(rec), "eth0", 1,
                                           "Direct", true);
  base::Task start = base::Spawn("probe-start", [c = conn] { c->Start(); });
  // A failed assertion must not leave the start task waiting: closing ends it.
  struct ProbeConnCloseOnExit {
    // Declared after the start task, so on an early return it is destroyed first and the socket is
    // closed before that task is torn down.
    Connection& c;
    ~ProbeConnCloseOnExit() { c.GetConnection().Close(); }
  } close_on_exit{*conn};
  ASSERT_TRUE(Eventually([&] { return registry.Len() == 1 && clock.Pending() >= 4; }));

  clock.Advance(ConnMs(200));
  uint8_t req[Connection::kMaxReply];
  base::net::UDPAddr from;
  (*server)->SetReadDeadline(base::SystemClock().Now() + Duration::Seconds(10));
  auto n = (*server)->RecvFrom(req, sizeof req, from);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(from, conn->LocalAddr());
  base::Bytes reply = {'\t'};
  reply.insert(reply.end(), req, req + *n);
  base::Bytes big = reply;
  // These 1524 bytes begin with a complete reply, so decoding a cut copy could succeed and count.
  // The length the reader gets back has to exceed 1024 for the drop to happen.
  big.resize(Connection::kMaxReply + 500, 'x');
  ASSERT_FALSE((*server)->SendTo(big, from));
  ASSERT_FALSE((*server)->SendTo(reply, from));
  auto rx = [&] {
    auto st = conn->Handler().GetStats(server_addr);
    return st ? st->Total.Summary.Rx : 0u;
  };
  // The reader sees that the first datagram did not fit, and takes only the second.
  ASSERT_TRUE(Eventually([&] { return recorder->Lengths().size() == 2; }));
  EXPECT_GT(recorder->Lengths()[0], Connection::kMaxReply);
  EXPECT_EQ(recorder->Lengths()[1], reply.size());
  ASSERT_TRUE(Eventually([&] { return rx() >= 1; }));

  EXPECT_FALSE(conn->GetConnection().Close());
  ASSERT_TRUE(Eventually([&] { return conn->Ended() && registry.Len() == 0; }));
  start.Join();
  // Checked again after the join: the worker has stopped, so a late count from the first datagram
  // would show here.
  EXPECT_EQ(rx(), 1u);
}

TEST(ConnManagerTest, AddRemoveClearReopen) {
  base::ManualClock clock;
  FakeProbeService service;
  ConnManager registry;
  // These connections share the fake's one local address, so Remove tells them apart by name
  // alone.
  auto make = [&](const char* name) {
    return std::make_shared<Connection>(
        service, registry, clock, std::make_unique<FakeProbeSocket>(), name, 1, "Direct", false);
  };
  auto a = make("eth0");
  EXPECT_FALSE(registry.Add(a));
  EXPECT_EQ(registry.Add(make("eth0")).Text(), "already exist conn");
  EXPECT_EQ(registry.Len(), 1u);
  EXPECT_TRUE(registry.Get("eth0").ok());
  EXPECT_EQ(registry.Get("eth1").error().Text(), "connection not found");
  registry.Remove(*a);
  EXPECT_EQ(registry.Len(), 0u);
  registry.Remove(*a);  // logged, nothing else
  // The registry is empty at this point, and has to be: Stop would spin forever on a connection
  // whose Start never ran. What is tested is the closed state that ClearConn leaves behind.
  registry.ClearConn();
  EXPECT_EQ(registry.Add(make("eth1")).Text(), "connMgr is clear");
  registry.Reopen();
  // The registry is the last owner of this connection and destroys it at the end of the test,
  // before the service and clock it refers to, which are declared earlier.
  EXPECT_FALSE(registry.Add(make("eth1")));
}

TEST(ConnManagerTest, ConnectionKeepsItsSocketAndMakingTime) {
  base::ManualClock clock;
  FakeProbeService service;
  ConnManager registry;
  auto s0 = std::make_unique<FakeProbeSocket>();
  FakeProbeSocket* raw0 = s0.get();
  const base::WallTime made0 = clock.WallNow();
  auto c0 = std::make_shared<Connection>(service, registry, clock, std::move(s0), "eth0", 1,
                                         "Direct", true);
  // Moving the clock between the two constructions gives each connection its own creation time;
  // adding them later must not change it.
  clock.Advance(Duration::Seconds(5));
  auto s1 = std::make_unique<FakeProbeSocket>();
  FakeProbeSocket* raw1 = s1.get();
  auto c1 = std::make_shared<Connection>(service, registry, clock, std::move(s1), "Bonding", 1,
                                         "Bonding", false);
  ASSERT_FALSE(registry.Add(c0));
  ASSERT_FALSE(registry.Add(c1));
  // Reached through the registry, each connection answers with its own socket and time.
  auto g0 = registry.Get("eth0");
  auto g1 = registry.Get("Bonding");
  ASSERT_TRUE(g0.ok() && g1.ok());
  EXPECT_EQ(&(*g0)->GetConnection(), raw0);
  EXPECT_EQ(&(*g1)->GetConnection(), raw1);
  EXPECT_EQ((*g0)->CreateTime(), made0);
  EXPECT_EQ((*g1)->CreateTime() - made0, Duration::Seconds(5));
  // The address kept at construction has to match what the socket itself still reports.
  EXPECT_EQ((*g1)->GetConnection().LocalAddr().String(), (*g1)->LocalAddrText());
}

}  // namespace
}  // namespace corvane::speedtest
