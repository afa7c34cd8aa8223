// A client dialling the loopback gateway through a relay, while someone on the path, who sees
// every datagram's clear-text connection ID, forges or replays datagrams to the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/net/udp_socket.h"
#include "quic/client.h"
#include "quic/internal/wire/public_header.h"
#include "quic/path.h"
#include "quic/test_tools/drop_relay.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

using base::Duration;
using testing::DropRelay;

// The attacker's own socket, on another loopback port than the gateway's.
struct OnPathForger {
  std::unique_ptr<base::net::UDPSocket> sock;
  OnPathForger() {
    auto s =
        base::net::UDPSocket::Listen({base::net::IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
    if (s.ok()) sock = std::move(*s);
  }
  void Send(base::ByteSpan b, const base::net::UDPAddr& to) { (void)sock->SendTo(b, to); }
  // How many datagrams reach it within `wait`.
  int Received(Duration wait) {
    int n = 0;
    uint8_t buf[2048];
    sock->SetReadDeadline(base::SystemClock().Now() + wait);
    for (int i = 0; i < 1000; ++i) {
      base::net::UDPAddr from;
      if (!sock->RecvFrom(buf, sizeof buf, from).ok()) break;
      ++n;
    }
    return n;
  }
};

std::optional<protocol::ConnectionID> ClientConnectionID(base::ByteSpan d) {
  base::ByteReader r(d);
  auto h = wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::VersionTable.front());
  if (!h.ok()) return std::nullopt;
  return h->ConnectionID;
}

// A server packet on path 0 whose payload opens with no key.
base::Bytes GarbagePacket(protocol::ConnectionID cid, protocol::PacketNumber pn) {
  wire::PublicHeader h;
  h.ConnectionID = cid;
  h.PacketNumberLen = protocol::PacketNumberLen2;
  h.PacketNumber = pn;
  base::Bytes b;
  EXPECT_FALSE(h.Write(b, protocol::VersionTable.front(), protocol::PerspectiveServer));
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(i * 37 + pn));
  return b;
}

// Polls `done` for up to `ms` milliseconds.
template <typename F>
bool ForgedWithinMs(int ms, F done) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

template <typename F>
bool ForgedWithin10s(F done) {
  return ForgedWithinMs(10000, done);
}

// Forged packets with our connection ID, sent before the gateway's first answer, fill and
// overflow the list of packets waiting for keys. Once the final keys are in use they are
// dropped for good: the session neither closes 500 ms later ("too many undecryptable
// packets") nor fires its timer at the overflow's past deadline again and again.
TEST(SessionForgedInputTest, ForgedPacketsAtTheStartNeitherEndNorSpinTheSession) {
  testing::SessionLoopback lb(nullptr);
  ASSERT_TRUE(lb.server);
  OnPathForger forger;
  ASSERT_TRUE(forger.sock);
  std::atomic<int> forged{0};
  DropRelay relay(lb.server->Addrs()[0], nullptr, nullptr,
                  [&](uint64_t index, base::ByteSpan d, const base::net::UDPAddr& client) {
                    if (index != 0) return;
                    auto cid = ClientConnectionID(d);
                    if (!cid) return;
                    for (protocol::PacketNumber pn = 1; pn <= 12; ++pn) {
                      forger.Send(GarbagePacket(*cid, pn), client);
                      forged.fetch_add(1);
                    }
                  });
  ASSERT_FALSE(relay.Addr().empty());
  base::ManualClock clock;
  auto c = DialMultiAddrs({relay.Addr()}, lb.tls, nullptr, &clock);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*c)->CurrentSession();
  ASSERT_FALSE(s->WaitUntilHandshakeComplete());
  EXPECT_EQ(forged.load(), 12);
  // Past the grace an overflowing list is given.
  clock.Advance(Duration::Milliseconds(700));
  const uint64_t before = s->RunLoopsForTesting();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t loops = s->RunLoopsForTesting() - before;
  EXPECT_FALSE(s->Context()->IsDone()) << s->CloseReason().Text();
  // On a clock that stands still an idle loop has next to nothing to do.
  EXPECT_LT(loops, 1000u) << "loop passes in 300 ms";
  (*c)->Close({});
  lb.server->Close();
}

// A version negotiation packet counts only from the dialled gateway: a forged one from
// another address neither moves the connection nor changes its version, and the dial goes on
// with the gateway; the gateway's own one still switches the version.
TEST(SessionForgedInputTest, VersionNegotiationOnlyFromTheDialledAddress) {
  struct Case {
    const char* name;
    std::vector<protocol::VersionNumber> gatewayVersions;
    bool forge;
    protocol::VersionNumber want;
  };
  const protocol::VersionNumber first = protocol::VersionTable.front();
  const Case cases[] = {
      {"forged from elsewhere", protocol::VersionTable, true, first},
      {"from the gateway", {protocol::Version39}, false, protocol::Version39},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::SessionLoopback lb(nullptr, tc.gatewayVersions);
    ASSERT_TRUE(lb.server);
    OnPathForger forger;
    ASSERT_TRUE(forger.sock);
    DropRelay relay(lb.server->Addrs()[0], nullptr, nullptr,
                    [&](uint64_t index, base::ByteSpan d, const base::net::UDPAddr& client) {
                      if (!tc.forge || index != 0) return;
                      if (auto cid = ClientConnectionID(d)) {
                        forger.Send(wire::ComposeVersionNegotiation(*cid, {protocol::Version39}),
                                    client);
                      }
                    });
    ASSERT_FALSE(relay.Addr().empty());
    Config cfg;
    cfg.Versions = {first, protocol::Version39};
    cfg.HandshakeTimeout = Duration::Seconds(5);
    auto c = DialMultiAddrs({relay.Addr()}, lb.tls, &cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto s = (*c)->CurrentSession();
    EXPECT_FALSE(s->WaitUntilHandshakeComplete());
    EXPECT_EQ(s->GetVersion(), tc.want);
    EXPECT_EQ(s->RemoteAddr().String(), relay.Addr());
    EXPECT_EQ(forger.Received(Duration::Milliseconds(200)), 0);
    (*c)->Close({});
    lb.server->Close();
  }
}

// The gateway's datagrams stop; copies of those it sent, replayed from elsewhere, are
// acknowledged but are no sign of life for the session or the path. Among them is the reply to
// the probe the client sends once its handshake completes, which goes untracked.
TEST(SessionForgedInputTest, AReplayedPacketIsNoActivity) {
  testing::SessionLoopback lb(nullptr);
  ASSERT_TRUE(lb.server);
  OnPathForger forger;
  ASSERT_TRUE(forger.sock);
  std::mutex mu;
  bool blackhole = false;         // guarded by mu
  bool dropThis = false;          // the down pump's: its tap decides, its rule follows
  std::vector<base::Bytes> seen;  // what the gateway sent and the relay passed on, in order
  base::net::UDPAddr client;
  DropRelay relay(
      lb.server->Addrs()[0], nullptr, [&](uint64_t) { return dropThis; }, nullptr,
      [&](uint64_t, base::ByteSpan d, const base::net::UDPAddr& to) {
        std::lock_guard l(mu);
        dropThis = blackhole;
        if (dropThis) return;
        seen.emplace_back(d.begin(), d.end());
        client = to;
      });
  ASSERT_FALSE(relay.Addr().empty());
  base::ManualClock clock;
  auto c = DialMultiAddrs({relay.Addr()}, lb.tls, nullptr, &clock);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*c)->CurrentSession();
  ASSERT_FALSE(s->WaitUntilHandshakeComplete());
  auto path0Received = [&] {
    for (const PathFigures& f : s->PathsFigures()) {
      if (f.pathID == 0) return f.rcvdPackets;
    }
    return uint64_t{0};
  };
  // Data for the gateway, so that it answers: a packet the client opens from now on was sealed
  // with the final keys, and a copy of it opens too.
  const uint64_t rcvdBefore = path0Received();
  auto st = s->OpenStreamSync();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE((*st)->Write(hello).err);
  ASSERT_TRUE(ForgedWithin10s([&] { return path0Received() > rcvdBefore; }));
  size_t passed;
  {
    std::lock_guard l(mu);
    blackhole = true;
    passed = seen.size();
  }
  ASSERT_TRUE(ForgedWithin10s([&] { return relay.Forwarded(false) >= passed; }));
  // The newest copies that still open. Of the handshake's levels none does any more: the
  // gateway's hello and its resends carry a diversification nonce and are skipped, and the
  // scan ends at the first older packet that fails. The client's socket and loop take
  // datagrams in order, so once the first copy is counted, everything the relay passed on
  // before it has been handled.
  std::vector<size_t> opening;
  for (size_t k = passed; k > 0; --k) {
    base::ByteReader r(seen[k - 1]);
    auto h =
        wire::ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionTable.front());
    ASSERT_TRUE(h.ok()) << h.error().Text();
    if (!h->DiversificationNonce.empty()) continue;
    const uint64_t got = path0Received();
    forger.Send(seen[k - 1], client);
    if (!ForgedWithinMs(2000, [&] { return path0Received() > got; })) break;
    opening.push_back(k - 1);
  }
  ASSERT_FALSE(opening.empty());
  const base::Time sessionHeard = s->LastActivityForTesting(std::nullopt);
  const base::Time pathHeard = s->LastActivityForTesting(0);
  clock.Advance(Duration::Seconds(1));
  const uint64_t got = path0Received();
  for (size_t k : opening) forger.Send(seen[k], client);
  ASSERT_TRUE(ForgedWithin10s([&] { return path0Received() >= got + opening.size(); }))
      << path0Received() - got << " of " << opening.size() << " copies counted";
  // Read on the loop, after it handled the last copy.
  EXPECT_EQ(s->LastActivityForTesting(std::nullopt), sessionHeard);
  EXPECT_EQ(s->LastActivityForTesting(0), pathHeard);
  (*c)->Close({});
  lb.server->Close();
}

int CountWith(const base::LogCapture& cap, const std::string& part, std::string* last = nullptr) {
  int n = 0;
  for (const std::string& m : cap.Messages(base::LogLevel::kInfo)) {
    if (m.find(part) == std::string::npos) continue;
    ++n;
    if (last) *last = m;
  }
  return n;
}

// A flood of datagrams that do not parse, and of packets with our connection ID that do not
// open, writes one line of each kind a second, and the next line says how many were held.
TEST(SessionForgedInputTest, JunkIsLoggedOnceASecondWithItsCount) {
  testing::SessionLoopback lb(nullptr);
  ASSERT_TRUE(lb.server);
  OnPathForger forger;
  ASSERT_TRUE(forger.sock);
  base::ManualClock clock;
  auto c = DialMultiAddrs({lb.addr}, lb.tls, nullptr, &clock);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*c)->CurrentSession();
  ASSERT_FALSE(s->WaitUntilHandshakeComplete());
  const base::net::UDPAddr client = s->LocalAddr();
  const std::string parseText = "error parsing packet from ";
  const std::string openText = "Unpack PN ";
  base::LogCapture cap(base::LogLevel::kInfo);
  protocol::PacketNumber pn = 1000;
  // Each burst ends once the loop handled every packet of it.
  auto burst = [&](int n) {
    const uint64_t rx = s->TotalRxBytes();
    uint64_t sent = 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t junk[] = {0x08, 0x01};
      forger.Send(junk, client);
      const base::Bytes garbage = GarbagePacket(s->GetConnectionID(), ++pn);
      forger.Send(garbage, client);
      sent += garbage.size() + protocol::DatagramHeaderOverhead;
    }
    ASSERT_TRUE(ForgedWithin10s(
        [&] { return s->TotalRxBytes() - rx >= sent && !s->ReceivedPacketsWaiting(); }));
    s->OnLoopForTesting([] {});
  };
  burst(50);
  EXPECT_LE(CountWith(cap, parseText), 1);
  EXPECT_LE(CountWith(cap, openText), 1);
  const int parsed = CountWith(cap, parseText), opened = CountWith(cap, openText);
  clock.Advance(Duration::Seconds(1));
  burst(1);
  std::string last;
  EXPECT_EQ(CountWith(cap, parseText, &last), parsed + 1);
  EXPECT_NE(last.find(" more since the last line)"), std::string::npos) << last;
  EXPECT_EQ(CountWith(cap, openText, &last), opened + 1);
  EXPECT_NE(last.find(" more since the last line)"), std::string::npos) << last;
  (*c)->Close({});
  lb.server->Close();
}

}  // namespace
}  // namespace quic
