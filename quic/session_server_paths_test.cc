// A gateway session fed client packets by hand, on a manual clock: a path the client closed
// keeps its ID barred for 10 s, and PATH_INFO frames about paths not made yet wait for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/log_capture.h"
#include "quic/congestion/olia_sender.h"
#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/crypto/x509_util.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/handshake/ephemeral_key_cache.h"
#include "quic/internal/handshake/server_config.h"
#include "quic/internal/handshake/tags.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/path.h"
#include "quic/scheduler.h"
#include "quic/session.h"
#include "quic/test_tools/discard_conn.h"
#include "quic/test_tools/null_sealed_packet.h"
#include "quic/test_tools/reference_process.h"

namespace quic {
namespace {

constexpr protocol::ConnectionID kServerPathsCID = 0x0102030405060708ULL;

class GatewaySession {
 public:
  GatewaySession() {
    const std::string dir = crypto::testing::TestPki::Dir();
    auto chain = crypto::testing::ReadFile(dir + "/leaf_ec.pem");
    auto certs = crypto::NewStaticCertChain(chain, crypto::testing::ReadFile(dir + "/leaf_ec.key"));
    EXPECT_TRUE(certs.ok()) << "test PKI in " << dir;
    if (!certs.ok()) return;
    auto scfg = handshake::NewServerConfig(*certs);
    EXPECT_TRUE(scfg.ok());
    if (!scfg.ok()) return;
    auto s = base::net::UDPSocket::Listen({base::net::IP::V4(127, 0, 0, 1), 0, ""}, clock_);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return;
    sock_ = std::move(*s);

    Config c;
    // The clock jumps by seconds; the session must outlive the jumps.
    c.HandshakeTimeout = base::Duration::Seconds(3600);
    c.IdleTimeout = base::Duration::Seconds(3600);
    SessionParams p;
    p.perspective = protocol::PerspectiveServer;
    p.connectionID = kServerPathsCID;
    p.version = protocol::VersionTable.front();
    p.conn = std::make_shared<testing::DiscardConn>();
    p.config = PopulateClientConfig(&c);
    p.clock = &clock_;
    p.scfg = *scfg;
    p.ephemeralKeys = std::make_shared<handshake::EphemeralKeyCache>(clock_);
    p.supportedVersions = protocol::VersionTable;
    p.newConn = [](std::shared_ptr<base::net::UDPSocket>, base::net::UDPAddr) {
      return std::make_shared<testing::DiscardConn>();
    };
    auto sess = Session::New(std::move(p));
    EXPECT_TRUE(sess.ok()) << sess.error().Text();
    if (!sess.ok()) return;
    sess_ = *sess;
    loop_ = std::async(std::launch::async, [s = sess_] { return s->Run(); });
  }

  ~GatewaySession() {
    if (!sess_) return;
    sess_->CloseLocal(base::Error::New("test over"));
    if (loop_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "the gateway session's loop did not end\n");
      std::_Exit(1);
    }
  }

  bool ok() const { return sess_ != nullptr; }
  Session& session() { return *sess_; }
  base::ManualClock& clock() { return clock_; }

  // One packet from the client on `path`, sealed as before the handshake; with `opened`, opened
  // in place as a socket reader opens a packet before the loop takes it.
  void Send(protocol::PathID path, std::vector<wire::Frame*> frames, bool opened = false) {
    wire::PublicHeader h;
    h.ConnectionID = kServerPathsCID;
    h.PathID = path;
    h.PacketNumberLen = protocol::PacketNumberLen6;
    h.PacketNumber = ++pn_[path];
    ReceivedPacket p;
    ASSERT_FALSE(testing::NullSealedPacket(h, protocol::PerspectiveClient, sess_->GetVersion(), frames, p));
    p.remoteAddr = {base::net::IP::V4(127, 0, 0, 1), 40000, ""};
    p.rcvPconn = sock_;
    if (opened) {
      base::Bytes& b = p.buffer.Data();
      std::span<uint8_t> payload(b.data() + p.headerLength, b.size() - p.headerLength);
      auto r = crypto::NewNullAEAD(protocol::PerspectiveServer, sess_->GetVersion())
                   ->Open(payload, payload, h.PacketNumber, p.HeaderBytes());
      ASSERT_TRUE(r.ok()) << r.error().Text();
      p.opened = true;
      p.openedLevel = protocol::EncryptionUnencrypted;
      p.openedFrom = static_cast<size_t>(r->data() - b.data());
      p.openedLen = r->size();
      // The null form leaves its hash in front of the plaintext; spoiling it leaves the bytes
      // as an in-place open with the real keys does: no longer openable.
      ASSERT_GT(p.openedFrom, p.headerLength);
      b[p.headerLength] ^= 0xff;
    }
    sess_->HandlePacket(std::move(p));
  }

  void Ping(protocol::PathID path) {
    wire::PingFrame ping;
    ping.Code = 1;
    ping.SeqID = static_cast<uint16_t>(pn_[path]);
    Send(path, {&ping});
  }

  // A probe on `path`, and the wait for the path it makes.
  bool MakePath(protocol::PathID path) {
    Ping(path);
    return WaitFor([&] { return sess_->HasPath(path); });
  }

  // The client's CLOSE_PATH for `path`, on path 0.
  void ClosePath(protocol::PathID path) {
    wire::ClosePathFrame close;
    close.PathID = path;
    close.LargestAcked = 1;
    close.LowestAcked = 1;
    Send(0, {&close});
  }

  // Packets are handled in order: once a fresh path made after them exists, they were too.
  bool Settle() {
    const protocol::PathID marker = nextMarker_;
    nextMarker_ = static_cast<protocol::PathID>(nextMarker_ + 2);
    return MakePath(marker);
  }

  template <typename Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  std::string NicOf(protocol::PathID id) {
    for (const auto& f : sess_->PathsFigures()) {
      if (f.pathID == id) return f.nic;
    }
    return "<no path>";
  }

 private:
  base::ManualClock clock_;
  std::shared_ptr<base::net::UDPSocket> sock_;
  std::shared_ptr<Session> sess_;
  std::future<base::Error> loop_;
  std::map<protocol::PathID, protocol::PacketNumber> pn_;
  protocol::PathID nextMarker_ = 101;
};

TEST(SessionServerPaths, ClosedPathIDIsBarredForTenSeconds) {
  GatewaySession gw;
  ASSERT_TRUE(gw.ok());
  Session& s = gw.session();
  ASSERT_TRUE(gw.MakePath(1));

  gw.ClosePath(1);
  ASSERT_TRUE(gw.WaitFor([&] { return !s.HasPath(1); })) << "the closed path was not freed";

  // Late packets of the closed path make no new path while the mark holds.
  gw.clock().Advance(base::Duration::Milliseconds(9999));
  gw.Ping(1);
  ASSERT_TRUE(gw.Settle());
  EXPECT_FALSE(s.HasPath(1));
  EXPECT_FALSE(s.Context()->IsDone());

  gw.clock().Advance(base::Duration::Milliseconds(1));
  gw.Ping(1);
  EXPECT_TRUE(gw.WaitFor([&] { return s.HasPath(1); })) << "the ID stayed barred after 10 s";
}

// The first packet of a new path may reach the loop opened already: it makes the path as an
// unopened one does, and a second open of its plaintext would fail.
TEST(SessionServerPaths, APacketOpenedByTheReaderMakesItsPath) {
  GatewaySession gw;
  ASSERT_TRUE(gw.ok());
  wire::PingFrame ping;
  ping.Code = 1;
  gw.Send(3, {&ping}, true);
  EXPECT_TRUE(gw.WaitFor([&] { return gw.session().HasPath(3); }));
}

TEST(SessionServerPaths, PathInfoAboutAPathNotMadeYetWaitsForIt) {
  GatewaySession gw;
  ASSERT_TRUE(gw.ok());
  Session& s = gw.session();
  ASSERT_TRUE(gw.MakePath(1));

  wire::PathInfoFrame aboutNew(3, 9, "10.1.1.3:5000", "wlan3");
  wire::PathInfoFrame aboutExisting(1, 9, "10.1.1.1:5000", "eth1");
  gw.Send(0, {&aboutNew, &aboutExisting});
  ASSERT_TRUE(gw.Settle());
  // A frame about another path that exists changes nothing.
  EXPECT_EQ(gw.NicOf(1), "");

  ASSERT_TRUE(gw.MakePath(3));
  EXPECT_EQ(gw.NicOf(3), "wlan3");

  // Naming 0 or the arrival path updates the arrival path.
  wire::PathInfoFrame zero(0, 1, "10.1.1.1:6000", "eth9");
  gw.Send(1, {&zero});
  EXPECT_TRUE(gw.WaitFor([&] { return gw.NicOf(1) == "eth9"; }));
  wire::PathInfoFrame self(3, 2, "10.1.1.3:6000", "wlan7");
  gw.Send(3, {&self});
  EXPECT_TRUE(gw.WaitFor([&] { return gw.NicOf(3) == "wlan7"; }));

  // The record was taken by path 3: once freed and barred, made again, it has no name.
  gw.ClosePath(3);
  ASSERT_TRUE(gw.WaitFor([&] { return !s.HasPath(3); }));
  gw.clock().Advance(base::Duration::Seconds(10));
  ASSERT_TRUE(gw.MakePath(3));
  EXPECT_EQ(gw.NicOf(3), "");
}

// The line of `dump` that starts with `head` after its time stamp; empty when none.
std::string LineWith(const std::string& dump, const std::string& head) {
  size_t at = dump.find(head);
  if (at == std::string::npos) return "";
  const size_t end = dump.find('\n', at);
  return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool AnyMessage(const base::LogCapture& cap, const std::vector<std::string>& parts) {
  for (const std::string& m : cap.Messages(base::LogLevel::kInfo)) {
    bool all = true;
    for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// The client's run mode and IgnorePotentiallyFailed, negotiated before its first extra path:
// the policy that path leaves in force is the one the dumps name, the path's own flags are
// the ones its lines print, and the negotiated flag reaches the scheduler whether or not the
// policy changed.
TEST(SessionServerPaths, NegotiatedRunModeShowsInDumpsLinesAndScheduler) {
  struct Case {
    const char* mode;  // the MODE tag; empty: none sent
    bool ipf;
    const char* policy;
    bool checkLatestRTT, redundant;
  } cases[] = {
      {"Redundant", true, "Redundant", false, true},
      {"ECF", false, "ECF", false, false},
      {"FastSwitching-CheckLatestRTT", true, "FastSwitching", true, false},
      {"CheckLatestRTT", true, "LowerRTTFirst", true, false},
      {"", true, "LowerRTTFirst", false, false},
      {"", false, "LowerRTTFirst", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\" ipf " + (c.ipf ? "on" : "off"));
    base::LogCapture cap(base::LogLevel::kInfo);
    GatewaySession gw;
    ASSERT_TRUE(gw.ok());
    Session& s = gw.session();
    handshake::TagMap tags;
    if (*c.mode) tags[handshake::MakeTag("MODE")] = base::Bytes(c.mode, c.mode + std::strlen(c.mode));
    const std::string ipf = "IgnorePotentiallyFailed";
    if (c.ipf) tags[handshake::MakeTag("IPF")] = base::Bytes(ipf.begin(), ipf.end());
    ASSERT_FALSE(s.Params().SetFromMap(tags));
    ASSERT_TRUE(gw.MakePath(1));

    const std::string dump = s.ExportPathInfos();
    EXPECT_NE(LineWith(dump, " Scheduler:").find(std::string(" Scheduler:") + c.policy + " "),
              std::string::npos)
        << dump;
    const std::string flags = base::Sprintf("checkLatestRTT:%v redundant:%v", c.checkLatestRTT,
                                            c.redundant);
    EXPECT_NE(LineWith(dump, " PathID 1 ").find(flags), std::string::npos) << dump;
    EXPECT_EQ(s.SchedulerIgnoresPotentiallyFailedForTesting(), c.ipf);

    // The first packet that is not a probe asks for the path to be enabled.
    wire::PathInfoFrame info(1, 9, "10.1.1.1:5000", "eth1");
    gw.Send(1, {&info});
    EXPECT_TRUE(gw.WaitFor([&] { return AnyMessage(cap, {"Received ENABLED PATH"}); }));
    const std::string cid = base::Sprintf("CID %x ", kServerPathsCID);
    EXPECT_TRUE(AnyMessage(cap, {cid + "Received Enable PathID 1 ifName:", " state:-2"}));
    const std::string red = base::Sprintf("Redundant:%v", c.redundant);
    EXPECT_TRUE(AnyMessage(cap, {cid + "PathID 1 ifName:", " state:100 " + red + " (",
                                 "Received ENABLED PATH"}));

    // With three extra paths enabled, the client's view of path 1 demotes it: the state line,
    // the candidates line and the in-flight line name the path's flags and the policy.
    for (protocol::PathID id : {3, 5}) {
      ASSERT_TRUE(gw.MakePath(id));
      wire::PathInfoFrame self(id, 9, base::Sprintf("10.1.1.%d:5000", id), base::Sprintf("eth%d", id));
      gw.Send(id, {&self});
      EXPECT_TRUE(gw.WaitFor([&] {
        return AnyMessage(cap, {base::Sprintf("PathID %d ifName:", id), "Received ENABLED PATH"});
      }));
    }
    wire::PathsFrame view;
    view.MaxNumPaths = 255;
    view.NumPaths = 1;
    view.PathIDs = {1};
    view.RemoteRTTs = {base::Duration::Seconds(3600)};
    gw.Send(0, {&view});
    EXPECT_TRUE(gw.WaitFor([&] {
      return AnyMessage(cap, {cid + "PathID 1 ifName:eth1 ", "Received potentiallyFailed"});
    }));
    EXPECT_TRUE(AnyMessage(cap, {base::Sprintf("%sPathID 1 ifName:eth1 CheckLatestRTT:%v %s (", cid,
                                               c.checkLatestRTT, red),
                                 "Received potentiallyFailed"}));
    // Logged after the demotion, by a later step of the loop.
    EXPECT_TRUE(gw.WaitFor([&] {
      return AnyMessage(cap, {cid + "Scheduler:" + c.policy + "(LastPathID ", "Candidate Paths: "});
    }));
    EXPECT_TRUE(gw.WaitFor([&] {
      return AnyMessage(cap, {cid + "PathID 1 ifName:eth1 " + red + " has ", "to resend"});
    }));
  }
}

int CountPathMessages(const base::LogCapture& cap, const std::vector<std::string>& parts) {
  int n = 0;
  for (const std::string& m : cap.Messages(base::LogLevel::kInfo)) {
    bool all = true;
    for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

// Sixteen paths end at once while the loop is busy: every one is freed, although the loop's
// wake queue holds fewer requests than that.
TEST(SessionServerPaths, EveryPathEndedAtOnceIsFreed) {
  GatewaySession gw;
  ASSERT_TRUE(gw.ok());
  std::vector<protocol::PathID> ids;
  for (protocol::PathID id = 1; id <= 31; id = static_cast<protocol::PathID>(id + 2)) {
    ASSERT_TRUE(gw.MakePath(id));
    ids.push_back(id);
  }
  gw.session().OnLoopForTesting([&] {
    for (protocol::PathID id : ids) gw.session().ClosePathForTesting(id);
    // Their tasks end while the loop is held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  auto left = [&] {
    int n = 0;
    for (protocol::PathID id : ids) n += gw.session().HasPath(id);
    return n;
  };
  EXPECT_TRUE(gw.WaitFor([&] { return left() == 0; })) << left() << " of 16 paths not freed";
}

// A PATHS frame naming one path twenty times, alternately alive and dead: only its last entry
// is the peer's view, so the path is demoted once and its in-flight data moves once.
TEST(SessionServerPaths, APathsFrameAppliesTheLastEntryOfEachPath) {
  base::LogCapture cap(base::LogLevel::kInfo);
  GatewaySession gw;
  ASSERT_TRUE(gw.ok());
  for (protocol::PathID id : {1, 3, 5}) {
    ASSERT_TRUE(gw.MakePath(id));
    wire::PathInfoFrame self(id, 9, base::Sprintf("10.1.1.%d:5000", id),
                             base::Sprintf("eth%d", id));
    gw.Send(id, {&self});
    ASSERT_TRUE(gw.WaitFor([&] {
      return AnyMessage(cap, {base::Sprintf("PathID %d ifName:", id), "Received ENABLED PATH"});
    }));
  }
  wire::PathsFrame view;
  view.MaxNumPaths = 255;
  for (int k = 0; k < 10; ++k) {
    view.PathIDs.push_back(1);
    view.RemoteRTTs.push_back(base::Duration::Milliseconds(50));
    view.PathIDs.push_back(1);
    view.RemoteRTTs.push_back(base::Duration::Seconds(3600));
  }
  view.NumPaths = static_cast<uint8_t>(view.PathIDs.size());
  gw.Send(0, {&view});
  ASSERT_TRUE(gw.Settle());
  const std::string cid = base::Sprintf("CID %x ", kServerPathsCID);
  EXPECT_EQ(CountPathMessages(cap, {cid + "PathID 1 ifName:eth1 ", "Received potentiallyFailed"}),
            1);
  EXPECT_EQ(CountPathMessages(cap, {cid + "PathID 1 ifName:eth1 ", "to resend from other paths"}),
            1);
}

// Two asks to enable one candidate path in one packet (the client's first use of the path and
// its PATHS view of it): the first enables the path, the second is refused and the warning
// names the path's state and the cause.
TEST(SessionServerPaths, ASecondAskToEnableAPathIsRefusedWithAWarning) {
  base::LogCapture cap(base::LogLevel::kInfo);
  GatewaySession gw;
  ASSERT_TRUE(gw.ok());
  ASSERT_TRUE(gw.MakePath(1));
  wire::PathInfoFrame info(1, 9, "10.1.1.1:5000", "eth1");
  wire::PathsFrame view;
  view.MaxNumPaths = 255;
  view.NumPaths = 1;
  view.PathIDs = {1};
  view.RemoteRTTs = {base::Duration::Milliseconds(20)};
  gw.Send(1, {&info, &view});
  const std::string cid = base::Sprintf("CID %x ", kServerPathsCID);
  EXPECT_TRUE(gw.WaitFor([&] {
    return AnyMessage(cap, {cid + "Enable PathID 1 ifName:", " state:100 failed: path alreadly enabled"});
  }));
  EXPECT_TRUE(AnyMessage(cap, {cid + "PathID 1 ifName:", "Received ENABLED PATH"}));
}

// The gateway runs the controller the client named in its hello on the paths the client opens;
// OLIA paths join the session's one coupled group.
TEST(SessionServerPaths, PathsFromTheClientRunTheControllerItAskedFor) {
  unsetenv("CONGESTION_CONTROL");  // the variable would win over the hello
  const struct {
    const char* cong;  // the CONG tag; empty: none sent
    const char* info;
    size_t oliaSenders;
  } cases[] = {
      {"olia", "olia:(", 2},
      {"cubic", "cubic:(", 0},
      {"", "bbr:(", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("CONG \"") + c.cong + "\"");
    base::LogCapture cap(base::LogLevel::kInfo);
    GatewaySession gw;
    ASSERT_TRUE(gw.ok());
    Session& s = gw.session();
    handshake::TagMap tags;
    if (*c.cong) tags[handshake::MakeTag("CONG")] = base::Bytes(c.cong, c.cong + std::strlen(c.cong));
    ASSERT_FALSE(s.Params().SetFromMap(tags));
    ASSERT_TRUE(gw.MakePath(1));
    ASSERT_TRUE(gw.MakePath(3));
    EXPECT_EQ(s.OliaSenders()->Size(), c.oliaSenders);
    const std::string cid = base::Sprintf("CID %x ", kServerPathsCID);
    const std::string line = *c.cong ? cid + "PathID 3 use " + c.cong + " congestion control"
                                     : cid + "PathID 3 use default(bbr) congestion control";
    EXPECT_TRUE(AnyMessage(cap, {line}));
    const std::string dump = s.ExportPathInfos();
    EXPECT_NE(LineWith(dump, " PathID 3 ").find(c.info), std::string::npos) << dump;
  }
}

// Records a packet carrying one BLOCKED frame on `path` as sent now; its number.
protocol::PacketNumber RecordBlockedPacket(Path& path) {
  ackhandler::Packet p;
  p.PacketNumber = path.PacketNumbers().Pop();
  p.Frames.push_back(std::make_shared<wire::BlockedFrame>());
  p.Length = 100;
  p.EncryptionLevel = protocol::EncryptionForwardSecure;
  const protocol::PacketNumber n = p.PacketNumber;
  EXPECT_FALSE(path.SentPacketHandler().SentPacket(std::move(p)));
  path.NoteSentPacket();
  path.FlushSentPackets();  // the path task arms its timer for the record
  return n;
}

// A tail-loss probe of an idle path under fast switching moves the path's only packet away,
// and the pass sends its frames on the path it sends on. When that is another path, nothing
// left on the probed path can be answered: it stays idle and alive however long it is quiet.
// When the frames go out on the probed path again and nothing answers, it is demoted.
TEST(SessionServerPaths, AProbeWhoseFramesLeftOnAnotherPathLeavesTheProbedPathAlive) {
  const struct {
    const char* name;
    bool otherPath;  // the probed path is not the one the scheduler sends on
    bool demoted;
  } cases[] = {
      {"the frames leave on the other path", true, false},
      {"the frames go out on the probed path again", false, true},
  };
  const base::Duration ms = base::Duration::Milliseconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture cap(base::LogLevel::kInfo);
    GatewaySession gw;
    ASSERT_TRUE(gw.ok());
    Session& s = gw.session();
    handshake::TagMap tags;
    const std::string mode = "FastSwitching";
    tags[handshake::MakeTag("MODE")] = base::Bytes(mode.begin(), mode.end());
    ASSERT_FALSE(s.Params().SetFromMap(tags));
    for (protocol::PathID id : {1, 3}) {
      ASSERT_TRUE(gw.MakePath(id));
      wire::PathInfoFrame info(id, 9, base::Sprintf("10.1.1.%d:5000", id), base::Sprintf("eth%d", id));
      gw.Send(id, {&info});
      ASSERT_TRUE(gw.WaitFor([&] {
        return AnyMessage(cap, {base::Sprintf("PathID %d ifName:", id), "Received ENABLED PATH"});
      }));
    }
    // The scheduler stays on the path it last chose, or else takes the lower RTT: the carrier
    // gets 10 ms, the other path 20 ms.
    const protocol::PathID last = s.SchedulerLastPathForTesting();
    const protocol::PathID carrier = last != 0 ? last : 3;
    const protocol::PathID other = carrier == 1 ? 3 : 1;
    const protocol::PathID probed = c.otherPath ? other : carrier;
    std::shared_ptr<Path> pc = s.PathForTesting(carrier), po = s.PathForTesting(other);
    std::shared_ptr<Path> pp = s.PathForTesting(probed);
    ASSERT_TRUE(pc && po && pp);

    // The client answers a path's packet `after` the send: an ACK on that path.
    auto answer = [&](Path& path, protocol::PacketNumber n) {
      wire::AckFrame ack;
      ack.PathID = path.PathID();
      ack.LargestAcked = n;
      ack.LowestAcked = n;
      ack.PacketReceivedTime = gw.clock().Now();
      ack.clock = &gw.clock();
      gw.Send(path.PathID(), {&ack});
      ASSERT_TRUE(gw.WaitFor([&] {
        bool acked = false;
        s.OnLoopForTesting([&] { acked = path.SentPacketHandler().GetLargestAcked() >= n; });
        return acked;
      }));
    };
    // The probed path's second packet is never answered: once the first is, its tail-loss
    // probe comes two RTTs after the send.
    protocol::PacketNumber nc = 0, no = 0;
    s.OnLoopForTesting([&] {
      nc = RecordBlockedPacket(*pc);
      no = RecordBlockedPacket(*po);
      (void)RecordBlockedPacket(*pp);
    });
    gw.clock().Advance(ms * 10);
    answer(*pc, nc);
    base::Time heard = gw.clock().Now();
    gw.clock().Advance(ms * 10);
    answer(*po, no);
    if (c.otherPath) heard = gw.clock().Now();

    base::Time probeAt;
    int64_t carrierHistory = 0;
    s.OnLoopForTesting([&] {
      probeAt = pp->SentPacketHandler().GetAlarmTimeout();
      carrierHistory = pc->SentPacketHandler().GetDebugStatistics().HistoryPackets;
    });
    ASSERT_FALSE(probeAt.IsZero());
    if (probeAt < gw.clock().Now()) probeAt = gw.clock().Now();
    gw.clock().Advance(probeAt - gw.clock().Now() + ms);
    // The path task re-arms its timer on its own thread, at least its minimum step ahead of
    // its clock: the clock moves on in small steps until the probe went out.
    const base::Time stepsUntil = probeAt + ms * 50;
    ASSERT_TRUE(gw.WaitFor([&] {
      if (gw.clock().Now() < stepsUntil) gw.clock().Advance(ms);
      bool resent = false;
      s.OnLoopForTesting([&] {
        resent = pp->SentPacketHandler().GetDebugStatistics().TlpCount >= 1 &&
                 pc->SentPacketHandler().GetDebugStatistics().HistoryPackets > carrierHistory -
                     (c.otherPath ? 0 : 1);
      });
      return resent;
    })) << "the probe's frames went out; " << [&] {
      std::string d;
      s.OnLoopForTesting([&] {
        auto a = pp->SentPacketHandler().GetDebugStatistics();
        auto b = pc->SentPacketHandler().GetDebugStatistics();
        d = base::Sprintf("probed %d tlp %d hist %d rq %d alarm %d; carrier %d hist %d; now %d",
                          probed, a.TlpCount, a.HistoryPackets, a.RetansQueueLen,
                          pp->SentPacketHandler().GetAlarmTimeout().Nanos(), carrier,
                          b.HistoryPackets, gw.clock().Now().Nanos());
      });
      return d;
    }();
    if (c.otherPath) {
      bool probedIdle = false;
      s.OnLoopForTesting([&] { probedIdle = !pp->SentPacketHandler().HasSentPackets(); });
      ASSERT_TRUE(probedIdle) << "the frames left on the carrier, not on the probed path";
      // The carrier is alive: the client answers what it carries.
      protocol::PacketNumber largest = 0;
      s.OnLoopForTesting([&] {
        auto out = pc->SentPacketHandler().GetInflightPackets();
        if (!out.packets.empty()) largest = out.packets.back().PacketNumber;
      });
      ASSERT_NE(largest, 0u);
      answer(*pc, largest);
    }

    // Quiet well past the failure delay counted from the probed path's last arrival.
    const base::Duration failed = pp->RTTStats()->MaxDelayUntilFailed();
    gw.clock().Advance(heard + failed + ms * 50 - gw.clock().Now());
    ASSERT_TRUE(gw.Settle());
    ASSERT_TRUE(gw.Settle());
    if (c.demoted) {
      EXPECT_TRUE(gw.WaitFor([&] { return pp->State() != kPathOK; }))
          << "a path whose resent probe nobody answers is demoted";
    } else {
      EXPECT_EQ(pp->State(), kPathOK) << "a live path was demoted";
      bool alarm = true;
      s.OnLoopForTesting([&] { alarm = pp->MaybeAlarmOnCheck(); });
      EXPECT_FALSE(alarm);
    }
    EXPECT_EQ((c.otherPath ? pc : po)->State(), kPathOK) << "the path that was not probed";
  }
}

}  // namespace
}  // namespace quic
