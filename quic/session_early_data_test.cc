// Stream data written the moment the dial returns, while the connection is secure but the
// server's hello is not handled yet: it leaves under the initial keys. The client's handshake is
// held open on purpose, long enough for that data to be judged lost and sent again under the
// same keys; after it nothing more is written. The gateway serves a stream once its handshake
// completed, which it learns from the client's first packet under the final keys.
#include <gtest/gtest.h>

#include <atomic>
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

// What the gateway read on the first stream.
struct EarlyDataRead {
  size_t bytes = 0;
  bool fin = false;
  std::string error;
};

// Reads the client's first stream to its end, once the handshake completed. The proposed idle
// lifetime is long, so the client's own pings come long after the test's bound.
struct EarlyDataSink {
  std::promise<EarlyDataRead> got;
  std::future<EarlyDataRead> result = got.get_future();
  testing::SessionLoopback lb{
      [this](const ServerConnection& sc) {
        std::thread([this, s = sc.session] {
          EarlyDataRead r;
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
      },
      protocol::VersionTable, base::Duration::Seconds(240)};
};

// Every client session made meanwhile holds the server's hello for `hold` on its handshake task.
class HeldServerHello {
 public:
  explicit HeldServerHello(base::Duration hold) : saved_(clientSessionFactory()) {
    clientSessionFactory() = [this, hold](SessionParams p) {
      p.beforeServerHello = [hold] { std::this_thread::sleep_for(std::chrono::nanoseconds(hold.Nanos())); };
      return saved_(std::move(p));
    };
  }
  ~HeldServerHello() { clientSessionFactory() = saved_; }

 private:
  ClientSessionFactory saved_;
};

TEST(SessionEarlyDataTest, DataWrittenBeforeTheFinalKeysArrivesWhole) {
  // 2000 bytes fill a packet, whose resends under the initial keys must still fit; 7 bytes is
  // one small packet, and all the client ever sends on its own.
  for (size_t bytes : {size_t{2000}, size_t{7}}) {
    SCOPED_TRACE(bytes);
    EarlyDataSink gw;
    ASSERT_TRUE(gw.lb.server);
    std::atomic<uint64_t> earlyBytes{0};
    testing::DropRelay relay(
        gw.lb.server->Addrs()[0], nullptr, nullptr,
        [&](uint64_t, base::ByteSpan d, const base::net::UDPAddr&) {
          // Client packets with the version flag leave before the final keys.
          if (!d.empty() && (d[0] & wire::kFlagVersion)) earlyBytes += d.size();
        });
    ASSERT_FALSE(relay.Addr().empty());
    // Long enough for the loss judgement (150 ms and the next ACK step); short enough that the
    // gateway's acknowledgements, which wait for the final keys meanwhile, do not overflow the
    // client's list of undecryptable packets for the 500 ms that would close the session.
    HeldServerHello held(base::Duration::Milliseconds(300));
    Config cfg;
    cfg.IdleTimeout = base::Duration::Seconds(240);
    auto c = DialMultiAddrs({relay.Addr()}, gw.lb.tls, &cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto st = (*c)->CurrentSession()->OpenStreamSync();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    std::vector<uint8_t> data(bytes);
    std::mt19937 rng(11);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint64_t beforeWrite = earlyBytes.load();
    (void)(*st)->SetWriteDeadline(base::SystemClock().Now() + base::Duration::Seconds(20));
    EXPECT_FALSE((*st)->Write(data).err);
    EXPECT_FALSE((*st)->Close());
    EarlyDataRead r;
    if (gw.result.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      r = gw.result.get();
    } else {
      r.error = "stalled: the gateway never read the stream to its end";
    }
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.bytes, bytes);
    EXPECT_TRUE(r.fin);
    EXPECT_FALSE((*c)->CurrentSession()->CloseReason());
    // Whether the loss was judged before the hello was let through depends on the machine's
    // speed: printed, not asserted.
    printf("%zu bytes written: %llu bytes sent under the initial keys after the write\n", bytes,
           static_cast<unsigned long long>(earlyBytes.load() - beforeWrite));
    (*c)->Close({});
    gw.lb.server->Close();
  }
}

}  // namespace
}  // namespace quic
