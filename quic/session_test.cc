// A client and a server session over loopback sockets in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/latch.h"
#include "base/log_capture.h"
#include "base/os/file.h"
#include "quic/client.h"
#include "quic/path.h"
#include "quic/qerr/errors.h"
#include "quic/scheduler.h"
#include "quic/server.h"
#include "quic/stats_sample.h"
#include "quic/test_tools/reference_process.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

// A client session on the loopback gateway with one stream open; no stream on failure.
struct ClientStream {
  std::shared_ptr<Client> client;
  std::shared_ptr<Session> session;
  std::shared_ptr<Stream> stream;
  std::string failure;

  explicit ClientStream(const testing::SessionLoopback& lb) {
    if (!lb.server) {
      failure = "no server";
      return;
    }
    auto c = DialMultiAddrs({lb.addr}, lb.tls, nullptr);
    if (!c.ok()) {
      failure = c.error().Text();
      return;
    }
    client = *c;
    session = client->CurrentSession();
    if (base::Error e = session->WaitUntilHandshakeComplete()) {
      failure = e.Text();
      return;
    }
    auto st = session->OpenStreamSync();
    if (!st.ok()) {
      failure = st.error().Text();
      return;
    }
    stream = *st;
  }
};

// After the peer closes, every waiting and later call sees the same close error, carrying the
// peer's reason; Close from several callers returns for each.
TEST(SessionTest, PeerCloseReachesEveryCaller) {
  testing::SessionLoopback lb([](const ServerConnection& sc) {
    std::thread([s = sc.session] {
      if (s->WaitUntilHandshakeComplete()) return;
      auto st = s->AcceptStream();  // the client's first stream says "close now"
      if (st.ok()) s->Close(qerr::Error(qerr::PeerGoingAway, "close session by controller"));
    }).detach();
  });
  ClientStream c(lb);
  ASSERT_TRUE(c.stream) << c.failure;
  auto& client = c.client;
  auto& sess = c.session;
  std::vector<std::thread> waiters;
  std::vector<std::string> got(4);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto r = sess->AcceptStream();
      got[i] = r.ok() ? "stream" : r.error().Text();
    });
  }
  waiters.emplace_back([&] {
    uint8_t b[16];
    got[3] = c.stream->Read(b).err.Text();
  });
  const std::string want = "PeerGoingAway: close session by controller";
  const uint8_t hello[] = {'h', 'i'};
  // The peer may close as soon as the first bytes arrive, before the write returns.
  const base::Error w = c.stream->Write(hello).err;
  EXPECT_TRUE(!w || w.Text() == want) << w.Text();
  for (auto& t : waiters) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  for (int i = 0; i < 3; ++i) {
    auto r = sess->OpenStream();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), want);
  }
  std::thread other([&] { sess->Close({}); });
  sess->Close({});
  other.join();
  EXPECT_EQ(sess->CloseReason().Text(), want);
  client->Close({});
  lb.server->Close();
}


// Collects every sample reported in the process.
class SampleCollector final : public SampleHandler {
 public:
  void ReportSample(Sample s) override {
    std::lock_guard l(mu_);
    samples_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The samples of the session whose path 0 is bound to `local`, once `n` of them arrived
  // (or after a bounded wait).
  std::vector<Sample> Of(const base::net::UDPAddr& local, size_t n) {
    std::unique_lock l(mu_);
    std::vector<Sample> out;
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      out.clear();
      for (const Sample& s : samples_) {
        auto it = s.PathSamples.find(0);
        if (it != s.PathSamples.end() && it->second.Src == local) out.push_back(s);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sample> samples_;
};

// A session reports every period from its real path counters, and once more when it ends,
// with the close flag: the deltas add up to the path's totals.
TEST(SessionTest, SamplesComeAtThePeriodAndTheLastCarriesTheCloseFlag) {
  auto collector = std::make_shared<SampleCollector>();
  ASSERT_FALSE(RegisterSampleHandler(collector, 1));
  testing::SessionLoopback lb([](const ServerConnection& sc) {
    std::thread([s = sc.session] {
      if (s->WaitUntilHandshakeComplete()) return;
      auto st = s->AcceptStream();
      if (!st.ok()) return;
      uint8_t b[4096];
      while (!(*st)->Read(b).err) {
      }
    }).detach();
  });
  ClientStream c(lb);
  ASSERT_TRUE(c.stream) << c.failure;
  auto& client = c.client;
  auto& sess = c.session;
  std::vector<uint8_t> data(64 * 1024, 'x');
  ASSERT_FALSE(c.stream->Write(data).err);
  const base::net::UDPAddr local = sess->LocalAddr();
  ASSERT_EQ(collector->Of(local, 2).size(), 2u);
  const int64_t wallBefore = base::SystemClock().WallNow().UnixSeconds();
  sess->Close({});
  std::vector<Sample> got = collector->Of(local, 3);
  client->Close({});
  lb.server->Close();
  ASSERT_FALSE(RegisterSampleHandler(nullptr, 1));

  ASSERT_GE(got.size(), 3u);
  uint64_t txBytes = 0, rxBytes = 0, txPackets = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Sample& s = got[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.SessionID, sess->GetConnectionID());
    EXPECT_EQ(s.CloseFlag, i + 1 == got.size());
    ASSERT_EQ(s.PathSamples.size(), 1u);
    const PathSample& p = s.PathSamples.at(0);
    EXPECT_EQ(p.Dst, sess->RemoteAddr());
    EXPECT_EQ(p.State, Value(kPathOK));
    EXPECT_GE(p.Lost, 0.0f);
    EXPECT_LE(p.Lost, 1.0f);
    EXPECT_LT(p.RTT, 1000);
    EXPECT_LE(p.TotalTxBytes, s.TotalTxBytes);
    txBytes += p.TxBytes;
    rxBytes += p.RxBytes;
    txPackets += p.TxPackets;
    EXPECT_EQ(p.TotalTxBytes, txBytes);
    EXPECT_EQ(p.TotalRxBytes, rxBytes);
  }
  EXPECT_GT(txBytes, data.size());
  EXPECT_GT(txPackets, data.size() / 1500);
  EXPECT_GE(got.back().ColTime, wallBefore);
  EXPECT_LE(got.back().ColTime, wallBefore + 2);
}

bool Has(const std::vector<std::string>& msgs, const std::string& part) {
  for (const auto& m : msgs) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

// DBG_STATS drives the loop's periodic dumps (here every 200 ms) until the loop ends; the
// exports return the same texts for the client core.
TEST(SessionTest, DebugDumpsRunAtTheIntervalAndExportTheirTexts) {
  base::LogCapture logs(base::LogLevel::kDebug);
  setenv("DBG_STATS", "0.2", 1);
  testing::SessionLoopback lb([](const ServerConnection&) {});
  ClientStream c(lb);
  unsetenv("DBG_STATS");
  ASSERT_TRUE(c.stream) << c.failure;
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE(c.stream->Write(hello).err);
  const std::string cid = base::Sprintf("CID %x", c.session->GetConnectionID());

  const std::string paths = c.session->ExportPathInfos();
  EXPECT_TRUE(paths.starts_with("[")) << paths;
  EXPECT_NE(paths.find(cid + " PathID 0 ifName:"), std::string::npos) << paths;
  EXPECT_NE(paths.find(cid + " Scheduler:LowerRTTFirst lastPathID:0"), std::string::npos) << paths;
  EXPECT_TRUE(paths.ends_with("\n")) << paths;
  auto flow = c.session->OpenDatagramFlow();
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  const std::string streams = c.session->ExportStreamInfos();
  EXPECT_NE(streams.find(cid + " StreamID 3: Red:false;"), std::string::npos) << streams;
  EXPECT_NE(streams.find(cid + " DatagramFlow hdelayPathID: "), std::string::npos) << streams;
  EXPECT_NE(streams.find(cid + " DatagramFlowID 1: Red:false;"), std::string::npos) << streams;
  EXPECT_NE(streams.find(" TotalDatagramFlows 1;\n"), std::string::npos) << streams;

  // Bounded: the ticker fires five times a second.
  for (int i = 0; i < 100 && !Has(logs.Messages(base::LogLevel::kDebug), " TotalStreams:"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  c.session->Close({});
  c.client->Close({});  // the loop's last lines come after its context ends
  const auto msgs = logs.Messages(base::LogLevel::kDebug);
  EXPECT_TRUE(Has(msgs, "======start debug stats for " + cid +
                            " interval 0.2 seconds, keep debug: true ====="));
  EXPECT_TRUE(Has(msgs, " TotalStreams:"));
  EXPECT_TRUE(Has(msgs, "======" + cid + " received stopDebug, stop debug stats====="));
  lb.server->Close();
}

// One 8-byte big-endian request of the counting-pattern servers below; false once the stream
// ends or fails.
bool ReadPatternRequest(Stream& stream, uint64_t& want) {
  uint8_t req[8];
  size_t got = 0;
  while (got < sizeof req) {
    IOResult r = stream.Read(std::span<uint8_t>(req + got, sizeof req - got));
    got += r.n;
    if (r.err) return false;
  }
  want = 0;
  for (uint8_t b : req) want = want << 8 | b;
  return true;
}

// The loop held while the gateway sends: packets pile up in the receive queue, the socket
// reader opens them itself, and every byte still arrives once and in order.
TEST(SessionTest, ReaderOpensPacketsWhileTheLoopIsHeld) {
  // Each 8-byte request asks for that many bytes of a counting pattern.
  testing::SessionLoopback lb([](const ServerConnection& sc) {
    std::thread([s = sc.session] {
      if (s->WaitUntilHandshakeComplete()) return;
      auto st = s->AcceptStream();
      if (!st.ok()) return;
      std::shared_ptr<Stream> stream = *st;
      std::vector<uint8_t> out(64 * 1024);
      uint64_t sent = 0;
      for (;;) {
        uint64_t want = 0;
        if (!ReadPatternRequest(*stream, want)) return;
        while (want > 0) {
          const size_t n = std::min<uint64_t>(want, out.size());
          for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((sent + i) * 7);
          if (stream->Write(std::span<const uint8_t>(out.data(), n)).err) return;
          sent += n;
          want -= n;
        }
      }
    }).detach();
  });
  ClientStream c(lb);
  ASSERT_TRUE(c.stream) << c.failure;
  uint64_t received = 0;
  std::string mismatch;
  auto ask = [&](uint64_t n) {
    uint8_t req[8];
    for (int i = 7; i >= 0; --i, n >>= 8) req[i] = static_cast<uint8_t>(n);
    ASSERT_FALSE(c.stream->Write(req).err);
  };
  auto read = [&](uint64_t n) {
    std::vector<uint8_t> buf(32 * 1024);
    while (n > 0) {
      IOResult r = c.stream->Read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(n, buf.size())));
      for (size_t i = 0; i < r.n; ++i) {
        if (buf[i] != static_cast<uint8_t>((received + i) * 7) && mismatch.empty()) {
          mismatch = "byte " + std::to_string(received + i);
        }
      }
      received += r.n;
      n -= r.n;
      ASSERT_FALSE(r.err) << r.err.Text();
    }
  };
  // Warm up, so the window and the congestion window let the gateway send far ahead.
  ask(8 << 20);
  read(8 << 20);
  ask(8 << 20);
  read(1);
  base::Latch held, release;
  std::thread hold([&] {
    c.session->OnLoopForTesting([&] {
      held.Close();
      release.Wait();
    });
  });
  held.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.Close();
  hold.join();
  read((8 << 20) - 1);
  EXPECT_EQ(mismatch, "");
  EXPECT_GT(c.session->ReaderOpenedPackets(), 0u);
  c.client->Close({});
  lb.server->Close();
}

// Answers that come one at a time, far apart, are handled by the socket readers in the loop's
// place on both ends, while other threads keep calling onto the loop: every byte arrives in
// order and the session closes cleanly.
TEST(SessionTest, SlowArrivalsAreHandledOnTheReaders) {
  std::mutex mu;
  std::shared_ptr<Session> gateway;
  // Each 8-byte request asks for that many bytes of a counting pattern.
  testing::SessionLoopback lb([&](const ServerConnection& sc) {
    {
      std::lock_guard l(mu);
      gateway = sc.session;
    }
    std::thread([s = sc.session] {
      if (s->WaitUntilHandshakeComplete()) return;
      auto st = s->AcceptStream();
      if (!st.ok()) return;
      std::shared_ptr<Stream> stream = *st;
      uint64_t sent = 0;
      for (;;) {
        uint64_t want = 0;
        if (!ReadPatternRequest(*stream, want)) return;
        std::vector<uint8_t> out(want);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((sent + i) * 7);
        if (stream->Write(out).err) return;
        sent += want;
      }
    }).detach();
  });
  ClientStream c(lb);
  ASSERT_TRUE(c.stream) << c.failure;
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) {
      c.session->OnLoopForTesting([] {});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  uint64_t received = 0;
  std::string mismatch;
  std::vector<uint8_t> buf(4096);
  for (int round = 0; round < 300 && mismatch.empty(); ++round) {
    const uint64_t want = 100 + static_cast<uint64_t>(round % 7) * 300;
    uint8_t req[8];
    uint64_t n = want;
    for (int i = 7; i >= 0; --i, n >>= 8) req[i] = static_cast<uint8_t>(n);
    ASSERT_FALSE(c.stream->Write(req).err);
    for (uint64_t left = want; left > 0;) {
      const size_t chunk = std::min<uint64_t>(left, buf.size());
      IOResult r = c.stream->Read(std::span<uint8_t>(buf.data(), chunk));
      ASSERT_FALSE(r.err) << r.err.Text();
      for (size_t i = 0; i < r.n; ++i) {
        if (buf[i] != static_cast<uint8_t>((received + i) * 7) && mismatch.empty()) {
          mismatch = "byte " + std::to_string(received + i);
        }
      }
      received += r.n;
      left -= r.n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  caller.join();
  EXPECT_EQ(mismatch, "");
  EXPECT_GT(c.session->ReaderStepsForTesting(), 0u);
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(gateway);
    EXPECT_GT(gateway->ReaderStepsForTesting(), 0u);
  }
  c.client->Close({});
  lb.server->Close();
}

}  // namespace
}  // namespace quic
