// A session whose only path loses packets still delivers everything: the lost tail of a
// transfer, with nothing sent after it, must come back through the path's own loss alarm.
// The relay drops by count, so each case loses the same datagrams in every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quic/client.h"
#include "quic/internal/wire/public_header.h"
#include "quic/server.h"
#include "quic/test_tools/drop_relay.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

using testing::DropRelay;
using testing::DropWindow;

// What the gateway read on the first stream: its bytes, and whether the FIN came.
struct LossReceived {
  size_t bytes = 0;
  bool fin = false;
  std::string error;
};

// A gateway that reads the client's first stream to its end.
struct SinkGateway {
  std::promise<LossReceived> got;
  std::future<LossReceived> result = got.get_future();
  testing::SessionLoopback lb{[this](const ServerConnection& sc) {
    std::thread([this, s = sc.session] {
      LossReceived r;
      if (base::Error e = s->WaitUntilHandshakeComplete()) {
        r.error = e.Text();
      } else if (auto st = s->AcceptStream(); !st.ok()) {
        r.error = st.error().Text();
      } else {
        std::vector<uint8_t> buf(16384);
        for (;;) {
          IOResult rr = (*st)->Read(buf);
          r.bytes += rr.n;
          if (rr.err) {
            r.fin = rr.err.IsEOF();
            if (!r.fin) r.error = rr.err.Text();
            break;
          }
        }
      }
      got.set_value(r);
    }).detach();
  }};
};

// Dials through the relay, writes `bytes` on one stream after `beforeWrite`, closes it, and
// reports what the gateway read within the bound.
LossReceived SendThrough(SinkGateway& gw, DropRelay& relay, size_t bytes,
                     const std::function<void()>& beforeWrite, bool waitForHandshake = true) {
  LossReceived none;
  auto c = DialMultiAddrs({relay.Addr()}, gw.lb.tls, nullptr);
  if (!c.ok()) {
    none.error = "dial: " + c.error().Text();
    return none;
  }
  auto sess = (*c)->CurrentSession();
  if (base::Error e = waitForHandshake ? sess->WaitUntilHandshakeComplete() : base::Error()) {
    none.error = "handshake: " + e.Text();
    (*c)->Close({});
    return none;
  }
  auto st = sess->OpenStreamSync();
  if (!st.ok()) {
    none.error = "open: " + st.error().Text();
    (*c)->Close({});
    return none;
  }
  beforeWrite();
  std::vector<uint8_t> data(bytes);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // A stalled transfer must fail the test, not hang it.
  (void)(*st)->SetWriteDeadline(base::SystemClock().Now() + base::Duration::Seconds(15));
  const base::Error w = (*st)->Write(data).err;
  const base::Error cl = (*st)->Close();
  LossReceived r;
  if (gw.result.wait_for(std::chrono::seconds(15)) == std::future_status::ready) {
    r = gw.result.get();
  } else {
    r.error = "stalled: the gateway never read the stream to its end";
  }
  if (w) r.error += " write: " + w.Text();
  if (cl) r.error += " close: " + cl.Text();
  (*c)->Close({});
  return r;
}

// Every data packet of a short transfer is lost, and the retransmissions that follow them
// too; nothing else is in flight, so no acknowledgement can reveal the loss.
TEST(SessionLossTest, ALostTailIsSentAgain) {
  SinkGateway gw;
  ASSERT_TRUE(gw.lb.server);
  DropWindow window(6);
  DropRelay relay(gw.lb.server->Addrs()[0], window.Rule(), nullptr);
  ASSERT_FALSE(relay.Addr().empty());
  LossReceived r = SendThrough(gw, relay, 4096, [&] { window.Arm(); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes, 4096u);
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(relay.Dropped(true), 6u);
  gw.lb.server->Close();
}

// A fixed pattern of one loss in four in both directions over a longer transfer.
TEST(SessionLossTest, OneInFourLostBothWaysStillCompletes) {
  SinkGateway gw;
  ASSERT_TRUE(gw.lb.server);
  std::atomic<bool> lossy{false};
  auto rule = [&](uint64_t i) { return lossy.load() && i % 4 == 3; };
  DropRelay relay(gw.lb.server->Addrs()[0], rule, rule);
  ASSERT_FALSE(relay.Addr().empty());
  LossReceived r = SendThrough(gw, relay, 256 * 1024, [&] { lossy.store(true); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes, 256u * 1024);
  EXPECT_TRUE(r.fin);
  gw.lb.server->Close();
}

// Clients write the moment the dial returns, which can be before the forward-secure keys are
// installed, and every packet they send under the initial keys is lost. Once the handshake is
// complete such packets are not sent again as they were; their stream data must still arrive,
// under the new keys. Whether a client writes in that gap is a race, so several try at once.
TEST(SessionLossTest, StreamDataLostUnderTheInitialKeysIsSentAgainAfterTheKeyChange) {
  constexpr int kClients = 12;
  struct Client {
    SinkGateway gw;
    std::atomic<bool> dropUp{false}, dropDown{false}, earlyData{false};
    std::atomic<int> nonced{0};
    std::unique_ptr<DropRelay> relay;
    LossReceived got;
  };
  auto contains = [](base::ByteSpan d, std::string_view tag) {
    return std::search(d.begin(), d.end(), tag.begin(), tag.end()) != d.end();
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<Client>();
    ASSERT_TRUE(c->gw.lb.server);
    Client* cp = c.get();
    // Taps run before the rule of their direction, one datagram at a time.
    c->relay = std::make_unique<DropRelay>(
        c->gw.lb.server->Addrs()[0], [cp](uint64_t) { return cp->dropUp.load(); },
        [cp](uint64_t) { return cp->dropDown.load(); },
        [cp, &contains](uint64_t, base::ByteSpan d, const base::net::UDPAddr&) {
          // A client packet with the version flag is sent before the forward-secure keys;
          // a large one that is not a client hello carries stream data.
          const bool early = !d.empty() && (d[0] & wire::kFlagVersion) && d.size() >= 1000 &&
                             !contains(d, "CHLO");
          if (early) cp->earlyData.store(true);
          cp->dropUp.store(early);
        },
        [cp](uint64_t, base::ByteSpan d, const base::net::UDPAddr&) {
          // The gateway's first hello (the first packet with a diversification nonce) is
          // lost: its retransmission arrives while the client is ready to write.
          cp->dropDown.store(!d.empty() && (d[0] & wire::kFlagNonce) &&
                             cp->nonced.fetch_add(1) == 0);
        });
    ASSERT_FALSE(c->relay->Addr().empty());
    clients.push_back(std::move(c));
  }
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&c] {
      c->got = SendThrough(c->gw, *c->relay, 8192, [] {}, /*waitForHandshake=*/false);
    });
  }
  for (auto& t : threads) t.join();
  int early = 0;
  for (auto& c : clients) {
    early += c->earlyData.load();
    EXPECT_EQ(c->got.error, "");
    EXPECT_EQ(c->got.bytes, 8192u);
    EXPECT_TRUE(c->got.fin);
    c->gw.lb.server->Close();
  }
  // Whether a client wins the race to write before the forward-secure keys depends on the
  // machine's speed (a slow sanitizer build may never win it): printed, not asserted.
  printf("clients that wrote under the initial keys: %d of %d\n", early, kClients);
}

}  // namespace
}  // namespace quic
