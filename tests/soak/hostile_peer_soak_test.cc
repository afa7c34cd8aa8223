// A gateway that, once the handshake is done, keeps sending the client what a hostile peer
// would, while the client's own stream is echoed beside it at about 1 MB/s: bursts of one-byte
// STREAM frames behind holes, up to the gap limit, on a set of streams it opens and never
// finishes, and the same FIN again and again; and, in turn after each of those bursts, one of
// three datagram patterns on flows the client never accepts: a message cut into one-byte
// fragments (65,000 of them before the next message), whole messages nobody reads, and messages
// whose first fragment never comes; and with every burst a thousand new streams, each named by
// a one-byte frame, until more than the client's stream limit were opened. The figures print
// once a second: resident
// memory above the idle level (client and gateway share the process, so this counts both),
// the share of the client's loop thread in CPU time, and what the ordinary stream moved. CORVANE_SOAK_SECONDS sets the length (default 10); the 60-second run is
//   CORVANE_SOAK_SECONDS=60 ctest --preset default -R HostilePeerSoak -V
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quic/client.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/path.h"
#include "quic/qerr/errors.h"
#include "quic/server.h"
#include "quic/streams_map.h"
#include "quic/test_tools/session_loopback.h"

namespace quic {
namespace {

using base::Duration;

// One-byte frames per hostile stream: below the receive side's limit on gaps, so each stream
// stays open and holds all of them.
constexpr int kSoakTinyFrames = 2000;
constexpr auto kSoakBurstEvery = std::chrono::milliseconds(20);
// The gateway packs control frames ahead of stream data, so a burst waits until the gateway
// sent most of the one before it, and then as long again as that took: a slower machine gets
// fewer bursts instead of a backlog that starves the gateway's echo and grows its queue, which
// the memory figure would count.
constexpr size_t kSoakBacklogFrames = 500;
// Hostile streams, each sent the whole pattern again in turn.
constexpr int kSoakHostileStreams = 16;
// Datagram patterns, one per burst in turn: one-byte fragments of one message per burst, and
// how many of those before the message's sequence number moves on; whole 51-fragment messages
// of 1,300-byte pieces; messages sent without their first fragment.
constexpr int kSoakTinyFragments = 2000;
constexpr uint32_t kSoakFragmentsPerMessage = 65000;
constexpr int kSoakUnreadMessages = 2;
constexpr int kSoakIncompleteMessages = 2;
constexpr size_t kSoakPiece = 1300;
constexpr int kSoakPiecesPerMessage = 51;
// New streams per burst, each named by one frame, and how many in all: past the 65,535 the
// client announces.
constexpr int kSoakNewStreamsPerBurst = 1000;
constexpr uint64_t kSoakNewStreamsTotal = 70000;
// The ordinary stream writes this much per pause of kSoakWritePause.
constexpr size_t kSoakWriteChunk = 16384;
constexpr auto kSoakWritePause = std::chrono::milliseconds(16);
// What the client may hold above idle for one session whatever the peer sends.
constexpr double kSoakMemoryBoundMb = 64;
// A sanitizer's shadow memory and quarantine grow the resident size on their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSoakMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSoakMemoryMeasured = false;
#else
constexpr bool kSoakMemoryMeasured = true;
#endif
#else
constexpr bool kSoakMemoryMeasured = true;
#endif

double SoakResidentMb() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// CPU seconds of this process's threads with that name.
double SoakThreadCpuSeconds(const std::string& name) {
  double ticks = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 13) {
      const size_t sp = stat.find(' ', at);
      fields.push_back(stat.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (fields.size() >= 13) ticks += std::stod(fields[11]) + std::stod(fields[12]);
  }
  closedir(d);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the gateway side shares with the test: its session once the handshake is done, and the
// echo task's end.
struct SoakGateway {
  std::mutex mu;
  std::shared_ptr<Session> session;
  // Opened by the gateway so that what the client answers on them (a reset) is for a stream
  // the gateway knows; the hostile frames are written around them.
  std::vector<std::shared_ptr<Stream>> hostile;
  // Opened by the gateway, never accepted by the client: tiny fragments, unread messages,
  // incomplete messages.
  std::vector<std::shared_ptr<DatagramFlow>> flows;
  std::atomic<bool> echoEnded{false};
};

// A STREAM frame sent as a control frame, which the packer sizes by MinLength alone: for the
// stream framer's frames that is the header, so this one counts its data too.
struct SoakControlStreamFrame final : wire::StreamFrame {
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber v) const override {
    base::Result<protocol::ByteCount> n = wire::StreamFrame::MinLength(v);
    if (!n) return n;
    return *n + DataLen();
  }
};

// The same for a DATAGRAM_FLOW frame, whose MinLength is its header alone.
struct SoakControlDatagramFrame final : wire::DatagramFlowFrame {
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber v) const override {
    base::Result<protocol::ByteCount> n = wire::DatagramFlowFrame::MinLength(v);
    if (!n) return n;
    return *n + DataLen();
  }
};

std::shared_ptr<wire::DatagramFlowFrame> SoakFragment(protocol::DatagramFlowID flow, uint32_t seq,
                                                      protocol::ByteCount offset, size_t len,
                                                      bool last) {
  auto f = std::make_shared<SoakControlDatagramFrame>();
  f->FlowID = flow;
  f->SeqNum = seq;
  f->FragPresent = !last;
  f->FragOffset = offset;
  f->DataLenPresent = true;
  f->Data.assign(len, 0x6b);
  return f;
}

std::shared_ptr<wire::StreamFrame> SoakStreamFrame(protocol::StreamID id,
                                                   protocol::ByteCount offset, size_t len,
                                                   bool fin) {
  auto f = std::make_shared<SoakControlStreamFrame>();
  f->StreamID = id;
  f->Offset = offset;
  f->DataLenPresent = true;
  f->FinBit = fin;
  f->Data.assign(len, 0x5a);
  return f;
}

TEST(HostilePeerSoak, AnOrdinaryStreamMovesWhileThePeerFloods) {
  int seconds = 10;
  if (const char* s = std::getenv("CORVANE_SOAK_SECONDS")) seconds = std::max(1, std::atoi(s));
  auto gw = std::make_shared<SoakGateway>();
  testing::SessionLoopback lb([gw](const ServerConnection& sc) {
    std::thread([gw, s = sc.session] {
      if (s->WaitUntilHandshakeComplete()) return;
      std::vector<std::shared_ptr<Stream>> hostile;
      for (int k = 0; k < kSoakHostileStreams; ++k) {
        auto h = s->OpenStream();
        if (!h.ok()) return;
        hostile.push_back(*h);
      }
      std::vector<std::shared_ptr<DatagramFlow>> flows;
      for (int k = 0; k < 3; ++k) {
        auto f = s->OpenDatagramFlow();
        if (!f.ok()) return;
        flows.push_back(*f);
      }
      {
        std::lock_guard l(gw->mu);
        gw->session = s;
        gw->hostile = std::move(hostile);
        gw->flows = std::move(flows);
      }
      auto st = s->AcceptStream();
      if (st.ok()) {
        std::vector<uint8_t> buf(32768);
        for (;;) {
          IOResult r = (*st)->Read(buf);
          if (r.n > 0 && (*st)->Write(std::span<const uint8_t>(buf.data(), r.n)).err) break;
          if (r.err) break;
        }
      }
      gw->echoEnded.store(true);
    }).detach();
  });
  ASSERT_TRUE(lb.server);
  auto c = DialMultiAddrs({lb.addr}, lb.tls, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto sess = (*c)->CurrentSession();
  ASSERT_FALSE(sess->WaitUntilHandshakeComplete());
  auto st = sess->OpenStreamSync();
  ASSERT_TRUE(st.ok()) << st.error().Text();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> echoed{0};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(kSoakWriteChunk, 0x33);
    while (!stop.load()) {
      (void)(*st)->SetWriteDeadline(base::SystemClock().Now() + Duration::Seconds(1));
      IOResult r = (*st)->Write(chunk);
      if (r.err && !qerr::IsTimeout(r.err)) break;
      std::this_thread::sleep_for(kSoakWritePause);
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> buf(32768);
    while (!stop.load()) {
      (void)(*st)->SetReadDeadline(base::SystemClock().Now() + Duration::Seconds(1));
      IOResult r = (*st)->Read(buf);
      echoed.fetch_add(r.n);
      if (r.err && !qerr::IsTimeout(r.err)) break;
    }
  });

  // The gateway's session is known once its side of the handshake is done.
  std::shared_ptr<Session> peer;
  std::vector<protocol::StreamID> hostileIDs;
  std::vector<protocol::DatagramFlowID> flowIDs;
  for (int i = 0; i < 500 && !peer; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard l(gw->mu);
    peer = gw->session;
    for (const auto& h : gw->hostile) hostileIDs.push_back(h->StreamID());
    for (const auto& f : gw->flows) flowIDs.push_back(f->FlowID());
  }
  ASSERT_TRUE(peer);
  ASSERT_EQ(hostileIDs.size(), static_cast<size_t>(kSoakHostileStreams));
  ASSERT_EQ(flowIDs.size(), 3u);
  uint32_t tinySeq = 1, tinyOffset = 0, unreadSeq = 1, incompleteSeq = 1;
  uint64_t datagramBytes = 0;
  uint64_t newStreams = 0;
  // One datagram burst of the pattern whose turn it is.
  auto sendDatagramBurst = [&](uint64_t burst) {
    switch (burst % 3) {
      case 0:
        for (int j = 0; j < kSoakTinyFragments; ++j) {
          peer->QueueFrameForPeer(SoakFragment(flowIDs[0], tinySeq, tinyOffset, 1, false));
          if (++tinyOffset == kSoakFragmentsPerMessage) {
            tinyOffset = 0;
            ++tinySeq;
          }
        }
        datagramBytes += kSoakTinyFragments;
        break;
      case 1:
        for (int m = 0; m < kSoakUnreadMessages; ++m, ++unreadSeq) {
          for (int k = 0; k < kSoakPiecesPerMessage; ++k) {
            peer->QueueFrameForPeer(SoakFragment(flowIDs[1], unreadSeq, k * kSoakPiece, kSoakPiece,
                                                 k == kSoakPiecesPerMessage - 1));
          }
        }
        datagramBytes += kSoakUnreadMessages * kSoakPiecesPerMessage * kSoakPiece;
        break;
      default:
        for (int m = 0; m < kSoakIncompleteMessages; ++m, ++incompleteSeq) {
          for (int k = 1; k < kSoakPiecesPerMessage; ++k) {
            peer->QueueFrameForPeer(SoakFragment(flowIDs[2], incompleteSeq, k * kSoakPiece,
                                                 kSoakPiece, k == kSoakPiecesPerMessage - 1));
          }
        }
        datagramBytes += kSoakIncompleteMessages * (kSoakPiecesPerMessage - 1) * kSoakPiece;
        break;
    }
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleMb = SoakResidentMb();
  double peakAboveIdle = 0, worstLoopShare = 0;
  uint64_t slowestSecond = UINT64_MAX;
  uint64_t bursts = 0;
  size_t mostBacklog = 0;
  auto burstQueuedAt = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> nextBurstAt;
  for (int sec = 0; sec < seconds; ++sec) {
    const auto secondEnds = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const double loopCpu0 = SoakThreadCpuSeconds("client-run");
    const uint64_t echoed0 = echoed.load();
    const uint64_t datagram0 = datagramBytes;
    for (auto now = std::chrono::steady_clock::now(); now < secondEnds;
         now = std::chrono::steady_clock::now()) {
      const size_t backlog = peer->ControlFramesQueued();
      mostBacklog = std::max(mostBacklog, backlog);
      if (backlog > kSoakBacklogFrames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (!nextBurstAt) {
        nextBurstAt = now + std::max<std::chrono::steady_clock::duration>(kSoakBurstEvery,
                                                                           now - burstQueuedAt);
      }
      if (now < *nextBurstAt) {
        std::this_thread::sleep_until(std::min(*nextBurstAt, secondEnds));
        continue;
      }
      const protocol::StreamID id = hostileIDs[bursts % kSoakHostileStreams];
      for (int j = 0; j < kSoakTinyFrames; ++j) {
        peer->QueueFrameForPeer(SoakStreamFrame(id, 1 + 2 * static_cast<uint64_t>(j), 1, false));
      }
      // The same final offset on the first hostile stream, every burst.
      peer->QueueFrameForPeer(SoakStreamFrame(hostileIDs[0], 2 * kSoakTinyFrames + 1, 0, true));
      sendDatagramBurst(bursts);
      // Opened on the gateway's side too, so that the client's refusals are resets of streams
      // it knows (each then ends there). The gateway waits for those ends before it opens more:
      // it is the client's memory that is measured, and the gateway's open streams are in it.
      const bool gatewayCaughtUp =
          peer->OwnStreamsOpen() < kSoakHostileStreams + 2 * kSoakNewStreamsPerBurst;
      for (int j = 0; gatewayCaughtUp && j < kSoakNewStreamsPerBurst &&
                      newStreams < kSoakNewStreamsTotal;
           ++j) {
        auto ns = peer->OpenStream();
        if (!ns.ok()) break;
        peer->QueueFrameForPeer(SoakStreamFrame((*ns)->StreamID(), 0, 1, false));
        ++newStreams;
      }
      ++bursts;
      burstQueuedAt = std::chrono::steady_clock::now();
      nextBurstAt.reset();
    }
    const double loopShare = (SoakThreadCpuSeconds("client-run") - loopCpu0) * 100;
    const uint64_t moved = echoed.load() - echoed0;
    const double aboveIdle = SoakResidentMb() - idleMb;
    peakAboveIdle = std::max(peakAboveIdle, aboveIdle);
    worstLoopShare = std::max(worstLoopShare, loopShare);
    slowestSecond = std::min(slowestSecond, moved);
    std::printf(
        "soak second %d: resident %.1f MB above idle, client loop %.1f%% of a core, ordinary "
        "stream %.2f MB echoed, %llu bursts of %d frames sent, datagram payload %.2f MB sent "
        "(message %u of one-byte fragments), %llu new streams named, the client holds %u peer "
        "streams and refused %llu, control frames waiting: %zu in the gateway, %zu in the client\n",
        sec + 1, aboveIdle, loopShare, static_cast<double>(moved) / 1e6,
        static_cast<unsigned long long>(bursts), kSoakTinyFrames,
        static_cast<double>(datagramBytes - datagram0) / 1e6, tinySeq,
        static_cast<unsigned long long>(newStreams), sess->PeerStreamsHeld(),
        static_cast<unsigned long long>(sess->PeerStreamsRefused()), peer->ControlFramesQueued(),
        sess->ControlFramesQueued());
    std::fflush(stdout);
  }
  stop.store(true);
  writer.join();
  reader.join();
  std::printf(
      "soak: peak %.1f MB above idle (bound %.0f MB), client loop %.1f%% of a core in the worst "
      "second, slowest second %.2f MB echoed, %.1f MB of datagram payload sent, %llu new "
      "streams named (%u held, %llu refused), at most %zu frames waiting in the gateway\n",
      peakAboveIdle, kSoakMemoryBoundMb, worstLoopShare, static_cast<double>(slowestSecond) / 1e6,
      static_cast<double>(datagramBytes) / 1e6, static_cast<unsigned long long>(newStreams),
      sess->PeerStreamsHeld(), static_cast<unsigned long long>(sess->PeerStreamsRefused()),
      mostBacklog);
  EXPECT_FALSE(gw->echoEnded.load()) << "the gateway's echo ended during the flood";
  EXPECT_GT(slowestSecond, 0u) << "the ordinary stream stood still for a whole second";
  EXPECT_LE(sess->PeerStreamsHeld(), kClientMaxHeldPeerStreams);
  EXPECT_GT(sess->PeerStreamsRefused(), 0u);
  if (kSoakMemoryMeasured) {
    EXPECT_LT(peakAboveIdle, kSoakMemoryBoundMb);
  }
  (*c)->Close({});
  lb.server->Close();
}

}  // namespace
}  // namespace quic
