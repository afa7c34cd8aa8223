// One connection: its paths, streams, crypto handshake, packer and unpacker, and the single
// event loop that owns them.
//
// The work is split by what it does: session_setup.cc builds it, session_loop.cc runs the
// loop and its after-event steps, session_receive.cc handles received packets and frames,
// session_send.cc sends, session_close.cc ends the session, session_api.cc holds what other
// tasks call. The loop never waits for a producer: other tasks hand it work through the queues
// below without waiting, and share some of its state directly: the path table through the
// path set's lock, each stream's fields through the stream's lock, the framer's and the
// datagram flows' queues through theirs, a path's state, alarm times and figures through
// atomics, and, once the final keys are in use, the readers open packets with the session's
// keys. docs/design.md has the table of the threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/ticker.h"
#include "base/timer.h"
#include "quic/config.h"
#include "quic/datagram_flow.h"
#include "quic/datagram_flow_queue.h"
#include "quic/debug_dumps.h"
#include "quic/framer_session.h"
#include "quic/handshake_outcome.h"
#include "quic/log_throttle.h"
#include "quic/internal/flowcontrol/remote_rtts.h"
#include "quic/internal/handshake/extended_config.h"
#include "quic/packer_path.h"
#include "quic/path_health.h"
#include "quic/path_manager_session.h"
#include "quic/path_set.h"
#include "quic/path_session.h"
#include "quic/pending_rto_judgements.h"
#include "quic/read_wake_batch.h"
#include "quic/received_packet.h"
#include "quic/received_packet_queue.h"
#include "quic/redundant_write.h"
#include "quic/session_deadlines.h"
#include "quic/stats_sample.h"
#include "quic/stream.h"
#include "quic/streams_map.h"
#include "quic/undecryptable_packets.h"

// The session holds these by pointer or names them in declarations only; its .cc files include
// them.
namespace quic::congestion {
class OliaGroup;
}  // namespace quic::congestion

namespace quic::crypto {
struct TLSConfig;
}  // namespace quic::crypto

namespace quic::flowcontrol {
class FlowControlManager;
class RTTReader;
}  // namespace quic::flowcontrol

namespace quic::handshake {
class ConnectionParametersManager;
class CryptoSetup;
class EphemeralKeyCache;
class ServerConfig;
}  // namespace quic::handshake

namespace quic::wire {
class AckFrame;
class AddAddressFrame;
class ClosePathFrame;
class ConnectionCloseFrame;
class DatagramFlowFrame;
struct PathInfoFrame;
class PathsFrame;
class PingFrame;
class RstStreamFrame;
class StreamFrame;
class WindowUpdateFrame;
}  // namespace quic::wire

namespace quic {

class Connection;
class DatagramFlowsMap;
class FramerFrameSource;
class PacketPacker;
class PacketUnpacker;
class Path;
class PathManager;
class PconnManager;
class Scheduler;
class SchedulerPath;
class StreamFramer;
struct DebugStatsConfig;
struct PackedPacket;
struct PathFigures;
struct RunModeAdjustment;
struct SchedulerPaths;

struct CloseError {
  base::Error err;
  bool remote = false;
};

struct HandshakeEvent {
  protocol::EncryptionLevel encLevel = 0;
  base::Error err;
};

inline constexpr size_t kReceivedPacketsCapacity = 2500;
inline constexpr size_t kSendingScheduledCapacity = 4096;
inline constexpr base::Duration kAckTick = base::Duration::Milliseconds(100);
inline constexpr base::Duration kHousekeepingTick = base::Duration::Milliseconds(500);

// Everything a session is made from.
struct SessionParams {
  protocol::Perspective perspective = protocol::PerspectiveClient;
  protocol::ConnectionID connectionID = 0;
  protocol::VersionNumber version = 0;
  // Path 0's connection.
  std::shared_ptr<Connection> conn;
  // The populated configuration.
  Config config;
  base::Clock* clock = nullptr;  // none: the system clock
  // Client.
  std::string hostname;
  std::shared_ptr<const crypto::TLSConfig> tlsConfig;
  std::vector<protocol::VersionNumber> negotiatedVersions;
  // Tests: runs on the handshake task before the server's hello is handled, so the connection
  // stays secure without its final keys for as long as it takes.
  std::function<void()> beforeServerHello;
  // Server.
  std::shared_ptr<const handshake::ServerConfig> scfg;
  std::shared_ptr<handshake::EphemeralKeyCache> ephemeralKeys;
  std::vector<protocol::VersionNumber> supportedVersions;
  // Server: negotiated values this side proposes.
  base::Duration serverIdleTimeout;
  uint32_t serverMaxIncomingStreams = 0;  // announced in the hello; 0: the usual 65535
  std::vector<base::net::UDPAddr> localAddrs;  // the listen addresses it may announce
  // Client: the socket manager whose local addresses the path manager pairs (none: path 0
  // only). Server: how a path the client opens writes from the socket it arrived on.
  PconnManager* pconnMgr = nullptr;
  std::function<std::shared_ptr<Connection>(std::shared_ptr<base::net::UDPSocket>,
                                            base::net::UDPAddr)>
      newConn;
};

class Session final : public StreamSession,
                      public FramerSession,
                      public PackerSession,
                      public DatagramFlowSession,
                      public SendingScheduler,
                      public RedundantPaths,
                      public PathSession,
                      public PathManagerSession {
 public:
  static base::Result<std::shared_ptr<Session>> New(SessionParams params);
  ~Session() override;

  // ---- What other tasks call (session_api.cc). ----
  base::Result<std::shared_ptr<Stream>> OpenStream();
  base::Result<std::shared_ptr<Stream>> OpenStreamSync();
  base::Result<std::shared_ptr<Stream>> AcceptStream();
  // Datagram flows (session_datagrams.cc); a flow keeps its session alive.
  base::Result<std::shared_ptr<DatagramFlow>> OpenDatagramFlow();
  base::Result<std::shared_ptr<DatagramFlow>> AcceptDatagramFlow();
  // Closes locally with `err` and waits for the loop to finish; from the loop itself it does
  // not wait. Always no error.
  base::Error Close(base::Error err);
  base::ContextPtr Context() const { return ctx_; }
  protocol::ConnectionID GetConnectionID() const { return connectionID_; }
  protocol::VersionNumber GetVersion() const { return version_; }
  int GetEnablePathNum() const override;
  // Every path's figures (any task).
  std::vector<PathFigures> PathsFigures() const;
  // Open streams opened by this side and by the peer, and peer streams refused as over the
  // budget (any task).
  uint32_t OwnStreamsOpen() const;
  uint32_t PeerStreamsHeld() const;
  uint64_t PeerStreamsRefused() const;
  // A send trigger from another task (never waits).
  void OfferSendTrigger() override { sendingScheduled_.TrySend(true); }
  base::net::UDPAddr LocalAddr() const;
  base::net::UDPAddr RemoteAddr() const;
  // None once the handshake completed; the close error when the session ended before.
  base::Error WaitUntilHandshakeComplete() { return handshakeOutcome_.Wait(); }
  // Test gateway: announces the end of new streams to the peer (session_goaway.cc).
  void SendGoaway(uint32_t code, std::string reason);
  // Test gateway: an empty STREAM frame with FIN on `id`, which this side may not write on.
  void SendStrayStreamFin(protocol::StreamID id);
  base::Chan<HandshakeEvent>& HandshakeEvents() { return handshakeChan_; }
  base::Latch& HandshakeDone() { return handshakeOutcome_.Latch(); }
  // The loop's close error, once it returned.
  base::Error CloseReason() const;
  uint64_t TotalRxBytes() const { return totalRxBytes_.load(std::memory_order_relaxed); }
  uint64_t TotalTxBytes() const { return totalTxBytes_.load(std::memory_order_relaxed); }
  uint64_t ReceivedDropped() const { return rcvDropPackets_.load(std::memory_order_relaxed); }
  // Debug dumps (session_debug.cc): logged, or as text for the client core.
  void PrintStats(bool all);
  std::string ExportPathInfos();
  std::string ExportStreamInfos();

  // The event loop; returns the close error. Run exactly once.
  base::Error Run();
  // The reader's hand-over: never waits; a full queue drops the packet.
  void HandlePacket(ReceivedPacket p);
  // A read batch, handed to the loop with one wake; what finds no room is dropped and counted.
  // While the loop is behind, the reader opens the packets itself (OpenEarly). A batch of a
  // few packets that finds the loop parked with nothing queued is handled on the reader's
  // thread instead (RunReceivedOrWake): on a slow link nearly every datagram comes alone, and
  // waking the loop for it costs a thread switch more than the work.
  void HandlePackets(std::span<ReceivedPacket> ps);
  // HandlePackets in two steps, for a reader that hands over under a lock of its own: true
  // when the packets were queued without a wake and the caller must call RunReceivedOrWake
  // once it holds no lock.
  bool HandOverPackets(std::span<ReceivedPacket> ps, bool mayRunHere);
  // Runs the loop's receive work here when the loop is parked, or wakes it.
  void RunReceivedOrWake();
  // The loop, for every packet that opened: once one opened with the final keys, opening
  // has no side effects left and readers may open too.
  void NoteOpenedAt(protocol::EncryptionLevel level) override {
    if ((level == protocol::EncryptionForwardSecure || level == protocol::EncryptionDisabled) &&
        !readersMayOpen_.load(std::memory_order_relaxed)) {
      readersMayOpen_.store(true, std::memory_order_release);
    }
  }
  void CloseRemote(base::Error err);
  void CloseLocal(base::Error err);

  // ---- StreamSession ----
  protocol::ConnectionID ConnectionID() const override { return connectionID_; }
  size_t PathCount() const override;
  bool HasPath(protocol::PathID path) const override;
  void OnHasStreamData(protocol::StreamID id) override;
  void OnData() override { ScheduleSending(); }
  void OnReset(protocol::StreamID id, protocol::ByteCount finalOffset) override;
  void OnStreamFinished(protocol::StreamID id) override;
  // ---- FramerSession ----
  std::vector<PathRTTFact> PathRTTFacts() const override;
  bool RedundantRunMode() const override;
  // ---- PackerSession ----
  bool HandshakeComplete() const override {
    return handshakeComplete_.load(std::memory_order_acquire);
  }
  bool EnableDatagramRetransmit() const override;
  // ---- DatagramFlowSession ----
  base::Error QueueDatagramFrame(DatagramFramePtr frame) override;
  // ---- RedundantPaths (redundant_session.cc) ----
  std::vector<RedundantPathEntry> RedundantWritePaths() const override;
  bool CheckStreamRedPath(protocol::PathID path) const override;

  // ---- For paths (same thread as the loop unless noted). ----
  base::Clock& Clock() const override { return clock_; }
  const Config& GetConfig() const override { return config_; }
  // The option switches parsed once from Config.ExtendedConfig; every path's controller gets them.
  const protocol::OptionSwitches& ExtendedOptions() const override { return extendedConfig_; }
  // The connection's OLIA senders by path ID, shared by every path that runs "olia".
  const std::shared_ptr<congestion::OliaGroup>& OliaSenders() const override {
    return oliaSenders_;
  }
  // The configured SchMode, or 255 once a redundant client's path made the gateway redundant.
  SchModeValue SchMode() const { return schMode_.load(std::memory_order_relaxed); }
  protocol::Perspective Perspective() const override { return perspective_; }
  handshake::ConnectionParametersManager& Params() override { return *connectionParameters_; }
  Unpacker& GetUnpacker() override;
  base::Error HandleFrames(const ackhandler::FrameList& frames, Path& path) override;
  base::Error SendPackedPacketFast(Path& path, PackedPacket packet) override;
  // The send pass's clock reading for the packet it packs now, which the packet's gates, ACK
  // and sent record share; outside a pass, the clock's now.
  base::Time PacketTime() const override;
  std::vector<flowcontrol::WindowUpdate> GetWindowUpdates(bool force) override;
  PacketPacker& Packer() override { return *packer_; }
  void SetPacingDeadline(base::Time t) override {
    pacingDeadline_ = EarlierPacingDeadline(pacingDeadline_, t);
    ++pacingLimitCnt_;
  }
  // Path task: a timer firing, or the end of the task (never waits).
  bool OfferPathTimer(protocol::PathID id) override { return pathTimers_.TrySend(id); }
  void OfferCleanPath(protocol::PathID id) override { pathSet_.OfferCleanUp(id); }
  void PathTaskStarted() override { pathSet_.TaskStarted(); }
  bool Closed() const override { return closed_.load(std::memory_order_acquire); }
  std::atomic<uint64_t>& TotalTxBytesCounter() override { return totalTxBytes_; }
  // The retransmission-timeout decision, inside the path's OnAlarm; its other effects wait
  // until OnAlarm returned (they send on the same path).
  // The ACK step's health part for a usable path, and the probe for any other.
  void AckStepHealth(Path& path) override;
  // After a send pass under fast switching: a path whose alarm holds is stopped at once.
  void CheckSwitchAlarms();
  void ProbeFromAckStep(Path& path) override;
  bool FastSwitchingPolicy() const override;
  // degraded_path_acks.cc: a demoted path still acknowledges what arrives on it.
  base::Error AckDegradedPath(Path& path) override;
  // framer_control_frames.cc: the framer's CLOSE_PATH, ADD_ADDRESS and pending PATHS frames
  // for the packet `path` builds next.
  void QueueFramerControlFrames(Path& path);
  bool OnPathRTO(Path& path, base::Time lastRetransmittableSendTime, uint32_t rtoCount) override;
  bool HasCryptoSetup() const override { return cryptoSetup_ != nullptr; }

  // Test gateway faults: a frame for the peer outside the normal flow, and probes on one
  // path left unanswered (-1: none).
  void QueueFrameForPeer(ackhandler::FramePtr f);
  // Control frames (those above included) waiting for a packet.
  size_t ControlFramesQueued() const;
  // Server: announces each address the peer was not told of yet (ADD_ADDRESS).
  void AdvertiseAddresses(const std::vector<base::net::UDPAddr>& addrs);
  void MutePings(int pathID) { mutedPingPath_.store(pathID, std::memory_order_relaxed); }
  // Packets the readers handed over that the loop has not handled yet.
  bool ReceivedPacketsWaiting() const override { return receivedPackets_.Size() > 0; }

  // For fuzzing the receive path without a loop: handles one packet as the loop would.
  void HandleReceivedForTesting(ReceivedPacket p) { (void)HandleReceived(std::move(p)); }
  // Runs `fn` on the loop and waits for it.
  void OnLoopForTesting(const std::function<void()>& fn) { OnLoop(fn); }
  // Receive steps a socket reader ran in the loop's place.
  uint64_t ReaderStepsForTesting() const { return readerSteps_.load(std::memory_order_relaxed); }
  // Packets a reader opened itself (OpenEarly).
  uint64_t ReaderOpenedPackets() const { return readerOpened_.load(std::memory_order_relaxed); }
  // Test hook: closes a path the way its health checks would; the loop then frees it.
  void ClosePathForTesting(protocol::PathID id);
  // Test hook: what the scheduler holds for potentially failed paths, read on the loop.
  bool SchedulerIgnoresPotentiallyFailedForTesting();
  // Test hooks: a path of the table (none when freed), and the path the scheduler last chose,
  // read on the loop.
  std::shared_ptr<Path> PathForTesting(protocol::PathID id) const { return PathByID(id); }
  protocol::PathID SchedulerLastPathForTesting();
  // Test hooks: the timing state the loop decides with.
  bool KeepAlivePingSent() const { return keepAlivePingSent_.load(std::memory_order_relaxed); }
  // Test hooks, read on the loop: the loop's passes so far, and when the session (no `path`) or
  // a path (zero time: no such path) last heard the peer.
  uint64_t RunLoopsForTesting();
  base::Time LastActivityForTesting(std::optional<protocol::PathID> path);
  // Test hook: runs `fn` with the paths lock held shared, as a reader of the path table does.
  void WithPathsReadLockedForTesting(const std::function<void()>& fn) {
    auto r = pathSet_.Read();
    fn();
  }

 private:
  explicit Session(SessionParams params);
  base::Error Setup();

  // session_loop.cc
  void MaybeResetTimer();
  void AfterEventSteps(std::shared_ptr<Path> timerPath);
  // The loop's step for received packets, run by a reader that holds loopTurn_.
  void RunReceivedStep();
  // Counts the hand-over of `ps` into the session's pace; true while it moves data slowly.
  bool SlowPace(std::span<const ReceivedPacket> ps);
  void OnAeadChanged(protocol::EncryptionLevel level);
  void CollectStreamGarbage();
  void RunCryptoStream();
  // session_stats.cc
  void ReportStats();
  // session_debug.cc
  std::string PrintPathStats(bool all, const DumpTimes& t);
  struct StreamsDump {
    size_t streams = 0, printed = 0;
    std::string text;
  };
  StreamsDump PrintStreams(bool all, const DumpTimes& t);
  std::pair<size_t, std::string> PrintDatagramFlows(const DumpTimes& t);
  std::string TotalsText(const DumpTimes& t, const StreamsDump& s, size_t flows);
  void LogPathStats();
  void PrintStatsOnLoop(bool all);
  PathDebugFacts PathFacts(protocol::PathID id, Path& p) const;
  SessionDebugFacts SessionFacts(const PathSet::Tables& t) const;
  void OnDebugTick(const DebugStatsConfig& c);
  // Runs `fn` on the loop and waits for it; on the loop itself, or once it ended, right here.
  void OnLoop(const std::function<void()>& fn);
  // session_receive.cc
  // False when handling failed and the after-event steps are skipped.
  bool HandleReceived(ReceivedPacket p);
  // A reader's open of one packet with the session's keys; a packet that fails is left as it
  // was.
  void OpenEarly(ReceivedPacket& p);
  base::Error HandlePacketImpl(ReceivedPacket& p);
  void TryQueueingUndecryptablePacket(ReceivedPacket p);
  base::Error HandleStreamFrame(wire::StreamFrame& f, Path& path);
  base::Error HandleAckFrame(const wire::AckFrame& f);
  base::Error HandleWindowUpdateFrame(const wire::WindowUpdateFrame& f);
  base::Error HandleRstStreamFrame(const wire::RstStreamFrame& f);
  // session_send.cc
  void ScheduleSending() override { sendingScheduled_.TrySend(true); }
  base::Error SendPass();
  base::Error SendOnPath(Path& path, bool& sent);
  // A handshake-level packet lost after the handshake completed, or one without a handshake
  // message: its frames are put back as a forward-secure packet's are, except the crypto
  // stream's, to go out at the current level.
  void QueueFramesAfterHandshake(Path& path, const ackhandler::Packet& p);
  // Whether a handshake-level packet holds crypto-stream data (a handshake message).
  static bool CarriesHandshakeMessage(const ackhandler::Packet& p);
  void QueueFrameForRetransmission(Path& path, const ackhandler::FramePtr& f);
  void QueueRetransmission(Path& path, const ackhandler::Packet& p, bool& handshakeResent,
                           base::Error& err);
  void AckStep();
  static ackhandler::Packet SentRecord(PackedPacket& packet, uint8_t flags);
  // The debug lines of a packet handed to its path.
  void LogSentPacket(const Path& path, const PackedPacket& packet) const;
  // An untracked PING packet on `path` (a keep-alive probe or the answer to one).
  void SendPing(Path& path, uint16_t code, uint16_t seq);
  // A client's first packet under the final keys, sent when its handshake completes.
  void AnnounceFinalKeys();
  // session_datagrams.cc
  void SetupDatagramFlows();
  std::shared_ptr<DatagramFlow> HandOutDatagramFlow(std::shared_ptr<DatagramFlowImpl> flow);
  base::Error HandleDatagramFlowFrame(wire::DatagramFlowFrame& f, Path& path);
  base::Error SendDatagramFlow();
  base::Error SendPackedDatagramPacketFast(Path& path, PackedPacket packet);
  void RequeueDatagramFrame(ackhandler::FramePtr f);
  // The earlier of the session's own deadline and the flows' next release.
  base::Time WithDatagramDeadline(base::Time sessionDeadline) const;
  void OnDatagramTimer();
  void CollectDatagramFlowGarbage(base::Time now);
  // session_path0_alarm.cc: path 0's loss alarm while it is the only enabled path.
  bool Path0RunsAlarm() const;
  base::Time WithPath0Alarm(base::Time deadline);
  void MaybeRunPath0Alarm(base::Time now);
  void CloseDatagramFlows(const base::Error& err);
  // session_path_health.cc
  void SendProbe(Path& path);
  // The ping schedule of the sending step: probes where the paths need them, then the sweep.
  void MaybeSchedulePings(base::Time now);
  void SchedulePingFrame(bool forced, base::Time now);
  void ApplyPendingRTOEffects();
  // After `handled` queued packets: the time-outs that waited for them are judged.
  void JudgeDeferredRTOs(size_t handled);
  void HandlePingFrame(const wire::PingFrame& f, Path& path);
  void HandlePathsFrame(const wire::PathsFrame& f, Path& from);
  bool CanDemotePath(protocol::PathID self) const;
  void ApplyHealthEffects(Path& path, const HealthEffects& e);
  void HandleStopPath(protocol::PathID id);
  void HandleEnablePath(protocol::PathID id);
  base::Error EnableDisabledPath(Path& p);
  void SendInflightFromRemainingPaths(Path& path, bool clean);
  std::string DumpPathInfo(Path& p, const std::string& trigger, const std::string& state);
  std::string DumpCandidatePathsRTT();
  std::string DumpSignalEnablePath(Path& p);
  // Closes a path by ID: marked against reuse for 10 s, state 0, its task told to end.
  base::Error ClosePath(protocol::PathID id, bool noteIfClosed, bool noteLater);
  void SetPathSendingForbidden(protocol::PathID id);
  // On the gateway, as a client's path is made: the scheduler its run mode asks for.
  void AdjustScheduler(const RunModeAdjustment& a);
  // session_path_cleanup.cc
  void CleanUpEndedPath(protocol::PathID id);
  void AddClosePathFrame(Path& p);
  void CleanUnavailablePath(Path& p);
  void FreePath(Path& p);
  void SendPathInfoFrame(Path& p);
  base::Error HandleAddAddressFrame(const wire::AddAddressFrame& f);
  void HandlePathInfoFrame(const wire::PathInfoFrame& f, Path& arrival);
  // Never fails the packet: the outcome is only logged.
  void HandleClosePathFrame(const wire::ClosePathFrame& f, Path& arrival);
  // session_close.cc
  void RequestClose(CloseError e);
  base::Error HandleClose(CloseError e);
  void HandleCloseError(const base::Error& err, bool remote);
  void SendPublicReset();
  base::Error SendConnectionClose(const base::Error& quicErr);

  // session_paths.cc
  friend class SessionSchedulerView;
  friend class SessionDatagramSender;
  void StartPathManager();
  void StopPathManager();
  // ---- PathManagerSession ----
  void QueueAddAddresses(std::vector<wire::AddAddressFrame> frames) override;
  bool OfferClosePath(protocol::PathID id) override;
  std::shared_ptr<Connection> NewServerConn(std::shared_ptr<base::net::UDPSocket> sock,
                                            const base::net::UDPAddr& remote) override;
  bool AdjustSchedulerForPeerPath(handshake::SchRunningMode mode, bool adjustPolicy) override;
  // Server: the path of an unknown client path ID, or none (the packet is dropped).
  base::Result<std::shared_ptr<Path>> PathFromRemote(ReceivedPacket& p);
  // Server: a candidate the client has started to use is enabled.
  void NoteRemoteCandidateUse(Path& path, const ackhandler::FrameList& frames);
  // redundant_session.cc: a redundant path joins or leaves every open stream's writes.
  void AddStreamsRedPath(const Path& path);
  void DelStreamRedPath(protocol::PathID id);
  // packing_pass.cc
  base::Error PackingPass();
  base::Error PathSendPacket(Path& path, bool& sent);
  base::Error AckRemainingPaths();
  // The scheduler's paths for the next datagram-flow frame.
  std::vector<SchedulerPath*> SelectDatagramPaths(const SchedulerPaths& paths);
  void CopyEnabledPaths(std::vector<std::shared_ptr<Path>>& enabled,
                        std::vector<std::shared_ptr<Path>>& sorted) const;

  std::shared_ptr<Path> PathByID(protocol::PathID id) const;
  std::shared_ptr<Path> Path0() const { return PathByID(0); }
  SessionTiming Timing() const;

  // Identity.
  const protocol::Perspective perspective_;
  const protocol::ConnectionID connectionID_;
  const protocol::VersionNumber version_;
  Config config_;
  const handshake::ExtendedConfig extendedConfig_;
  const std::shared_ptr<congestion::OliaGroup> oliaSenders_;
  // Read by streams and flows as they are made, on any thread; the loop rewrites it.
  std::atomic<SchModeValue> schMode_{config_.SchMode};
  base::Clock& clock_;
  SessionParams params_;
  std::weak_ptr<Session> self_;

  // Paths.
  PathSet pathSet_{*this};
  std::atomic<int> mutedPingPath_{-1};
  std::unique_ptr<PathManager> pathManager_;
  std::unique_ptr<Scheduler> scheduler_;

  // Streams and flow control.
  struct Limits final : StreamLimits {
    handshake::ConnectionParametersManager* params = nullptr;
    uint32_t GetMaxOutgoingStreams() const override;
    uint32_t GetMaxIncomingStreams() const override;
  } limits_;
  std::shared_ptr<handshake::ConnectionParametersManager> connectionParameters_;
  flowcontrol::RemoteRTTs remoteRTTs_;
  std::unique_ptr<flowcontrol::RTTReader> rttReader_;
  std::unique_ptr<flowcontrol::FlowControlManager> flowControlManager_;
  std::unique_ptr<StreamsMap> streamsMap_;
  ReadWakeBatch<StreamImpl> readWakes_;  // loop thread only
  std::unique_ptr<StreamFramer> streamFramer_;
  std::unique_ptr<FramerFrameSource> frameSource_;
  std::unique_ptr<DatagramFlowQueue> datagramFlowQueue_;
  std::unique_ptr<DatagramFlowsMap> datagramFlowsMap_;
  base::Time lastGarbageDatagramFlows_;
  bool peerBlocked_ = false;
  bool sendBlocked_ = false;  // the last send pass stopped at a full send queue
  Path* loopPath0_ = nullptr;  // loop only, while it runs
  base::Time path0AlarmRun_;  // loop only: when path 0's alarm last ran

  // Packets.
  std::unique_ptr<handshake::CryptoSetup> cryptoSetup_;
  std::unique_ptr<PacketPacker> packer_;
  std::unique_ptr<PacketUnpacker> unpacker_;

  // Queues.
  ReceivedPacketQueue receivedPackets_{kReceivedPacketsCapacity};
  std::atomic<bool> readersMayOpen_{false};
  std::atomic<uint64_t> readerOpened_{0};
  base::Chan<bool> sendingScheduled_{kSendingScheduledCapacity};
  base::Chan<CloseError> closeChan_{1};
  std::shared_ptr<base::Chan<protocol::EncryptionLevel>> aeadChanged_;
  base::Chan<HandshakeEvent> handshakeChan_{3};
  HandshakeOutcome handshakeOutcome_;
  base::Chan<protocol::PathID> pathTimers_{8};
  base::Chan<std::function<void()>> loopCalls_{16};
  base::Chan<protocol::PathID> enablePath_{255};
  base::Chan<protocol::PathID> stopPath_{1};

  // Timing.
  base::Timer timer_;
  base::Ticker pathSendAckTimer_;
  base::Time sessionCreationTime_;
  base::Time lastNetworkActivityTime_;
  base::Time pacingDeadline_;
  std::atomic<int64_t> packetTimeNanos_{0};  // the pass's reading; 0 outside a pass
  base::Time lastPingSchedTime_, lastPingSentTime_;
  std::vector<std::pair<std::shared_ptr<Path>, HealthEffects>> pendingRTOEffects_;
  PendingRTOJudgements pendingRTOJudgements_;
  base::Time receivedTooManyUndecryptablePacketsTime_;
  std::atomic<bool> keepAlivePingSent_{false};
  UndecryptablePackets<ReceivedPacket> undecryptablePackets_;
  bool finalKeysInUse_ = false;  // loop only: a packet that fails now is never queued
  // Each path's previous sample (loop thread only).
  std::map<protocol::PathID, PathSampleBuilder> sampleBuilders_;
  // The debug dumps' snapshots, shared by every dump kind.
  std::mutex dumpMu_;
  std::map<protocol::PathID, PathDebugSnapshot> pathDumpSnapshots_;
  std::map<protocol::StreamID, StreamDebugSnapshot> streamDumpSnapshots_;
  SessionDebugSnapshot sessionDumpSnapshot_;

  // Lifecycle.
  std::atomic<bool> closeOnce_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> handshakeComplete_{false};
  base::ContextPtr ctx_;
  std::atomic<std::thread::id> loopThread_{};
  // Held by whoever runs the loop's work: the loop, except while it waits for an event, or a
  // reader that found it waiting (RunReceivedOrWake). loopThread_ names the holder.
  std::mutex loopTurn_;
  // Set by the loop once the handshake completed, cleared when it ends; read under loopTurn_.
  bool readersMayRun_ = false;
  // When the last batch was handed over and the bytes moved by then, and the moving averages
  // of the time and bytes between hand-overs: whether the session is slow enough for a reader
  // to run the step.
  std::atomic<int64_t> lastHandOver_{0}, lastMoved_{0};
  std::atomic<int64_t> paceGap_{0}, paceBytes_{0};
  std::atomic<uint64_t> readerSteps_{0};
  mutable std::mutex closeReasonMu_;
  base::Error closeReason_;
  base::Task cryptoTask_;

  // Counters.
  std::atomic<uint64_t> totalRxBytes_{0}, totalTxBytes_{0}, rcvTotalPackets_{0},
      rcvDropPackets_{0};
  uint64_t runLoops_ = 0, timerCnt_ = 0, pacingTimerCnt_ = 0, sendingSchedCnt_ = 0,
           triggerRcvCnt_ = 0, triggerSendCnt_ = 0, nilStreamCnt_ = 0;
  // The scheduler's: path switches, passes that found no path, pacing refusals.
  uint64_t nrSwitches_ = 0, novalidPath_ = 0, pacingLimitCnt_ = 0;
  LogThrottle unknownResetLog_;  // resets for streams gone: a peer can send them at will
};

}  // namespace quic
