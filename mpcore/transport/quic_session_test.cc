// The pool over real multipath sessions, against a gateway of the library's server side on
// loopback that echoes streams and datagram flows.
#include "mpcore/transport/quic_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "mpcore/transport/pool.h"
#include "quic/qerr/errors.h"
#include "quic/test_tools/session_loopback.h"

namespace corvane::transport {
namespace {

using rule::SpeedMode;

constexpr base::Duration kQuicPoolDrain = base::Duration::Milliseconds(200);

// Echoes every stream and datagram flow of every session. A stream whose first byte is 'H'
// is echoed but never finished by the gateway.
class QuicPoolEchoGateway {
 public:
  QuicPoolEchoGateway()
      : lb_([this](const quic::ServerConnection& sc) {
          std::lock_guard<std::mutex> l(mu_);
          if (closing_) return;
          sessions_.push_back(sc.session);
          threads_.emplace_back([this, s = sc.session] { AcceptStreams(s); });
          threads_.emplace_back([this, s = sc.session] { AcceptFlows(s); });
        }) {}

  ~QuicPoolEchoGateway() {
    std::vector<std::shared_ptr<quic::Session>> sessions;
    {
      std::lock_guard<std::mutex> l(mu_);
      closing_ = true;
      sessions = sessions_;
    }
    for (auto& s : sessions) s->Close({});
    if (lb_.server) lb_.server->Close();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  bool Up() const { return lb_.server != nullptr; }
  Config TransportConfig() const {
    Config c;
    c.MultipathServer = {lb_.addr};
    c.TlsConfig = lb_.tls;
    EXPECT_FALSE(FillDefaults(c));
    return c;
  }
  std::string Addr() const { return lb_.addr; }
  // Ends the newest session from the gateway's side with `reason`.
  void CloseNewest(const std::string& reason) {
    std::shared_ptr<quic::Session> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (sessions_.empty()) return;
      s = sessions_.back();
    }
    s->Close(quic::qerr::Error(quic::qerr::PeerGoingAway, reason));
  }

 private:
  void Spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) return;
    threads_.emplace_back(std::move(fn));
  }

  void AcceptStreams(std::shared_ptr<quic::Session> s) {
    if (s->WaitUntilHandshakeComplete()) return;
    for (;;) {
      auto st = s->AcceptStream();
      if (!st.ok()) return;
      Spawn([stream = *st] {
        uint8_t buf[4096];
        bool hold = false, first = true;
        for (;;) {
          quic::IOResult r = stream->Read(std::span<uint8_t>(buf, sizeof buf));
          if (r.n > 0) {
            if (first) hold = buf[0] == 'H';
            first = false;
            if (stream->Write(std::span<const uint8_t>(buf, r.n)).err) return;
          }
          if (r.err) break;
        }
        if (!hold) (void)stream->Close();
      });
    }
  }

  void AcceptFlows(std::shared_ptr<quic::Session> s) {
    if (s->WaitUntilHandshakeComplete()) return;
    for (;;) {
      auto f = s->AcceptDatagramFlow();
      if (!f.ok()) return;
      Spawn([flow = *f] {
        uint8_t buf[2048];
        for (;;) {
          quic::IOResult r = flow->Read(std::span<uint8_t>(buf, sizeof buf));
          if (r.err) return;
          (void)flow->Write(std::span<const uint8_t>(buf, r.n));
        }
      });
    }
  }

  std::mutex mu_;  // guards the fields below
  bool closing_ = false;
  std::vector<std::shared_ptr<quic::Session>> sessions_;
  std::vector<std::thread> threads_;
  quic::testing::SessionLoopback lb_;  // last: its sessions call back into the fields above
};

base::ByteSpan QuicPoolBytes(const std::string& s) {
  return base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string QuicPoolReadN(Connection& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  c.SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(5));
  while (got < n) {
    auto r = c.Read(reinterpret_cast<uint8_t*>(out.data()) + got, n - got);
    if (!r.ok()) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(QuicSessionTest, StreamsAndFlowsThroughThePoolEchoAndDrain) {
  QuicPoolEchoGateway gw;
  ASSERT_TRUE(gw.Up());
  rule::RuleTables rules;
  Pool pool(std::make_shared<QuicSessionDialer>(kQuicPoolDrain), &rules);
  Config c = gw.TransportConfig();

  auto stream = pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  const uint64_t cid = pool.GetConnectionID(c).value();
  EXPECT_EQ((*stream)->AssociatedCID(), cid);
  EXPECT_EQ((*stream)->RemoteAddr().String(), gw.Addr());
  ASSERT_FALSE((*stream)->Write(QuicPoolBytes("Echo me")));
  EXPECT_EQ(QuicPoolReadN(**stream, 7), "Echo me");

  auto flow = pool.Dial(c, SpeedMode::kGlobal, kDatagramConn, false);
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  EXPECT_EQ((*flow)->AssociatedCID(), cid);  // the same session
  // Loopback rarely drops a datagram; a few bounded tries keep the test sound if it does.
  std::string echoed;
  for (int i = 0; i < 10 && echoed.empty(); ++i) {
    ASSERT_FALSE((*flow)->Write(QuicPoolBytes("ping")));
    (*flow)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Milliseconds(500));
    uint8_t buf[64];
    auto r = (*flow)->Read(buf, sizeof buf);
    if (r.ok()) echoed.assign(reinterpret_cast<char*>(buf), *r);
    if (!r.ok()) fprintf(stderr, "DBG try %d: %s\n", i, r.error().Text().c_str());
  }
  EXPECT_EQ(echoed, "ping");  // one message per read

  EXPECT_FALSE(pool.Dump(c, "path", "").empty());
  EXPECT_FALSE(pool.Dump(c, "stream", "").empty());
  EXPECT_GE(pool.GetEnablePathNum(c), 1);

  // The echo finishes its side once ours is finished: the close returns before the drain time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*stream)->Close());
  auto echoClose = std::chrono::steady_clock::now() - start;

  // A peer that never finishes: the close waits out the drain time, no longer.
  auto held = pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false);
  ASSERT_TRUE(held.ok());
  ASSERT_FALSE((*held)->Write(QuicPoolBytes("Hold")));
  EXPECT_EQ(QuicPoolReadN(**held, 4), "Hold");
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*held)->Close());
  auto heldClose = std::chrono::steady_clock::now() - start;
  EXPECT_GE(heldClose, std::chrono::milliseconds(190));
  EXPECT_LT(heldClose, std::chrono::milliseconds(4000));  // far below the 5 s default
  EXPECT_LT(echoClose, heldClose);

  // A connection outlives the pool's hold on its session.
  pool.Stop(c);
  EXPECT_FALSE((*flow)->Close());
}

TEST(QuicSessionTest, SessionClosedByTheGatewayIsPrunedWithItsReason) {
  QuicPoolEchoGateway gw;
  ASSERT_TRUE(gw.Up());
  rule::RuleTables rules;
  Pool pool(std::make_shared<QuicSessionDialer>(kQuicPoolDrain), &rules);
  Config c = gw.TransportConfig();
  std::mutex mu;
  std::vector<std::string> reported;
  pool.RegisterErrorHandler([&](base::Error e) {
    std::lock_guard<std::mutex> l(mu);
    reported.push_back(e.Text());
  });
  auto sessions = std::make_shared<SessionChan>(100);
  pool.RegisterSessionChan(sessions);

  auto stream = pool.Dial(c, SpeedMode::kBonding, kStreamConn, false);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  const uint64_t bondingCID = (*stream)->AssociatedCID();
  gw.CloseNewest("close session by controller");
  // The stream ends with the session.
  (*stream)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(5));
  uint8_t b[16];
  auto r = (*stream)->Read(b, sizeof b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "PeerGoingAway: close session by controller");
  // The session's context ends a moment after its streams have.
  auto bonding = sessions->TryRecv();
  ASSERT_TRUE(bonding);
  ASSERT_TRUE((*bonding)->Context()->Done().WaitUntil(
      base::SystemClock().Now() + base::Duration::Seconds(5), base::SystemClock()));
  EXPECT_EQ((*bonding)->GetConnectionID(), bondingCID);
  bonding.reset();

  auto global = pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false);
  ASSERT_TRUE(global.ok()) << global.error().Text();
  EXPECT_NE((*global)->AssociatedCID(), bondingCID);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(reported, std::vector<std::string>{"PeerGoingAway: close session by controller"});
  }
  EXPECT_EQ(pool.Dump(c, "CID", ""),
            base::Sprintf("%-16v : %x\n", "Global", (*global)->AssociatedCID()));
  ASSERT_TRUE(pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(reported.size(), 1u);
  }
  // Its session was pruned and closed; the connection still closes soundly.
  (void)(*stream)->Close();
  pool.Stop(c);
}

// Streams opened and written the moment the dial returns (once the connection is secure), while
// the peer's hello with the forward-secure keys may still be on its way: their first bytes can
// go out under the initial keys, and each must still arrive whole. A short write may be all that
// ever leaves under the initial keys; the gateway serves streams once the handshake completed,
// which it learns from the client's first packet under the final keys.
TEST(QuicSessionTest, StreamsWrittenRightAfterASecureDialAreEchoedWhole) {
  QuicPoolEchoGateway gw;
  ASSERT_TRUE(gw.Up());
  Config c = gw.TransportConfig();
  constexpr int kSessions = 12;
  struct Case {
    int streams;
    size_t bytes;
  };
  for (const Case& tc : {Case{4, 24 * 1024}, Case{1, 7}}) {
    SCOPED_TRACE(base::Sprintf("%d streams of %d bytes", tc.streams, tc.bytes));
    std::string payload(tc.bytes, '\0');
    for (size_t i = 0; i < tc.bytes; ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&] {
        auto fail = [&](std::string why) {
          std::lock_guard<std::mutex> l(mu);
          failures.push_back(std::move(why));
        };
        auto session = QuicSessionDialer(kQuicPoolDrain).Dial(c.MultipathServer, c.TlsConfig,
                                                               *c.QuicConfig);
        if (!session.ok()) return fail("dial: " + session.error().Text());
        std::vector<std::unique_ptr<Connection>> conns;
        for (int k = 0; k < tc.streams; ++k) {
          auto st = (*session)->OpenStreamTo(base::net::UDPAddr{});
          if (!st.ok()) return fail("open: " + st.error().Text());
          if (base::Error e = (*st)->Write(QuicPoolBytes(payload))) {
            return fail("write: " + e.Text());
          }
          conns.push_back(std::move(*st));
        }
        for (auto& conn : conns) {
          std::string got = QuicPoolReadN(*conn, tc.bytes);
          if (got != payload) fail(base::Sprintf("echoed %d of %d bytes", got.size(), tc.bytes));
          (void)conn->Close();
        }
        (void)(*session)->Close({});
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
  }
}

}  // namespace
}  // namespace corvane::transport
