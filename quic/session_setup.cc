// Building a session, in the order its parts depend on each other: queues and timers, the
// parameter manager, path 0, flow control, the streams map and framer, the crypto setup on
// stream 1, then the packer and unpacker.
#include "base/log.h"
#include "quic/congestion/olia_sender.h"
#include "quic/datagram_flows_map.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/flowcontrol/rtt_reader.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/crypto_setup_client.h"
#include "quic/internal/handshake/crypto_setup_server.h"
#include "quic/internal/handshake/ephemeral_key_cache.h"
#include "quic/internal/handshake/server_config.h"
#include "quic/packer_frame_source.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/path.h"
#include "quic/path_manager.h"
#include "quic/qerr/errors.h"
#include "quic/scheduler.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

namespace {

// Stream 1 as the handshake reads and writes it.
class CryptoStreamAdapter final : public handshake::CryptoStream {
 public:
  // The adapter holds a shared reference, so the stream stays alive for as long as the handshake
  // keeps the adapter.
  explicit CryptoStreamAdapter(std::shared_ptr<StreamImpl> s) : s_(std::move(s)) {}
  // Bytes win over an error: if one stream read yields both, the caller gets the count and that
  // error is not passed on by this call. A read yielding neither is tried again, so a successful
  // result is at least 1.
  base::Result<size_t> Read(uint8_t* dst, size_t n) override {
    for (;;) {
      IOResult r = s_->Read(std::span<uint8_t>(dst, n));
      if (r.n > 0) return r.n;
      if (r.err) return r.err;
    }
  }
  // Loops because the stream may take only part of the data: of 1000 bytes, a first write taking
  // 600 leaves 400 for the next. Success means all of it was taken; on an error the caller is not
  // told how much went out before. Empty data succeeds without touching the stream.
  base::Error Write(base::ByteSpan data) override {
    while (!data.empty()) {
      IOResult r = s_->Write(data);
      if (r.err) return r.err;
      data = data.subspan(r.n);
    }
    return {};
  }
  // An empty error would read as "no error", so it is replaced and the stream is canceled with a
  // real one.
  void CancelRead(base::Error err) override { s_->Cancel(err ? err : base::Error::New("read canceled")); }

 private:
  std::shared_ptr<StreamImpl> s_;
};

}  // namespace

// Members are initialized in the order the class declares them, not the order listed here.
// Whatever reads params must therefore be declared ahead of params_, which moves it away; likewise
// config_ ahead of extendedConfig_, and clock_ ahead of the two timers.
Session::Session(SessionParams params)
    : perspective_(params.perspective),
      connectionID_(params.connectionID),
      version_(params.version),
      config_(params.config),
      // Text that does not parse leaves no options; the session goes on.
      extendedConfig_(handshake::ExtendedConfig::Unmarshal(config_.ExtendedConfig)),
      oliaSenders_(std::make_shared<congestion::OliaGroup>()),
      clock_(params.clock ? *params.clock : base::SystemClock()),
      params_(std::move(params)),
      timer_(clock_),
      pathSendAckTimer_(clock_, kAckTick) {}

// Construction has two steps because a constructor cannot return an error: Setup does the work
// that can fail, and its error is returned in place of the session.
base::Result<std::shared_ptr<Session>> Session::New(SessionParams params) {
  if (!params.conn) LOG_FATAL("session without conn");
  std::shared_ptr<Session> s(new Session(std::move(params)));
  // Set before Setup, so that whatever Setup starts already finds it.
  s->self_ = s;
  if (base::Error e = s->Setup()) return e;
  return s;
}

// An error return leaves the session partly built: the packer and unpacker do not exist yet and
// the path manager has not been started.
base::Error Session::Setup() {
  aeadChanged_ = std::make_shared<base::Chan<protocol::EncryptionLevel>>(2);
  ctx_ = base::Context::WithCancel(nullptr);
  sessionCreationTime_ = lastNetworkActivityTime_ = clock_.Now();
  // The first forced probe comes a quarter idle time after the start, not during the handshake.
  lastPingSentTime_ = sessionCreationTime_;

  handshake::ConnectionParametersOptions o;
  o.perspective = perspective_;
  o.version = version_;
  o.MaxReceiveStreamFlowControlWindow = config_.MaxReceiveStreamFlowControlWindow;
  o.MaxReceiveConnectionFlowControlWindow = config_.MaxReceiveConnectionFlowControlWindow;
  // The server's own timeout counts only on the server and only when positive. A client given 30 s
  // there still uses config_.IdleTimeout, as does a server given 0.
  o.IdleTimeout = perspective_ == protocol::PerspectiveServer && params_.serverIdleTimeout.Nanos() > 0
                      ? params_.serverIdleTimeout
                      : config_.IdleTimeout;
  o.FastSwitchingConfig = config_.FastSwitchingConfig;
  o.EnableEnhancedDatagram = config_.EnableEnhancedDatagram;
  o.EnableSinglePathSmoothing = config_.EnableSinglePathSmoothing;
  o.DelayFactor = config_.DelayFactor;
  o.CheckPathConfig = config_.CheckPathConfig;
  o.JitterDelay = config_.JitterDelay;
  o.PathIdleTimeout = config_.PathIdleTimeout;
  o.IgnorePotentiallyFailed = config_.IgnorePotentiallyFailed;
  o.EnableDatagramRetransmit = config_.EnableDatagramRetransmit;
  o.DisableConnectionFlowControl = config_.DisableConnectionFlowControl;
  o.MaxIncomingDynamicStreams = params_.serverMaxIncomingStreams;
  connectionParameters_ = handshake::NewConnectionParamatersManager(o);
  limits_.params = connectionParameters_.get();

  // Path 0 on the dial's connection.
  auto path0 = pathSet_.StartPath0(params_.conn);

  // The reader gets a bare pointer into path 0's RTT statistics, which does not keep them alive,
  // and path 0 has to be started before this line.
  rttReader_ = std::make_unique<flowcontrol::RTTReaderOf<congestion::RTTStats>>(path0->RTTStats().get());
  flowControlManager_ = flowcontrol::NewFlowControlManager(connectionParameters_.get(),
                                                           rttReader_.get(), &remoteRTTs_, &clock_);
  const bool isClient = perspective_ == protocol::PerspectiveClient;
  StreamsMap::Options peerStreams;
  if (isClient) {
    peerStreams.maxHeldPeerStreams = kClientMaxHeldPeerStreams;
    // A refusal is the reset of a stream with nothing written: no new frame on the wire.
    peerStreams.onRefused = [this](protocol::StreamID id) { OnReset(id, 0); };
  }
  // However many streams the session has, the holes they track together stay bounded.
  auto gapBudget = std::make_shared<SharedGapBudget>(kMaxSessionSorterGaps);
  // The map calls this to make a stream. The ID is registered with flow control first, because the
  // StreamImpl built below is handed that same manager.
  streamsMap_ = std::make_unique<StreamsMap>(perspective_, limits_, [this, isClient, gapBudget](protocol::StreamID id) {
    // Streams 1 and 3 stay outside the connection window whatever the settings. For stream 5, a
    // client goes by its own config, while a server asks the parameter manager at the time the
    // stream is made.
    bool contributes = id != 1 && id != 3;
    if (contributes) {
      contributes = !(isClient ? config_.DisableConnectionFlowControl
                               : connectionParameters_->DisableConnectionFlowControl());
      LOG_DEBUG("CID %x New StreamID %d, contributesToConnectionFlow: %v", connectionID_, id,
                contributes);
    }
    flowControlManager_->NewStream(id, contributes);
    StreamImpl::Options so;
    so.enablePathStats = config_.EnableStreamDatagramFlowPathStats;
    // Decided once per stream, when it is made.
    if (SchMode() == kRedundantSchPolicy) so.redundantPaths = this;
    so.gapBudget = gapBudget;
    return std::make_shared<StreamImpl>(*this, id, *flowControlManager_, clock_, so);
  }, peerStreams);
  streamFramer_ = std::make_unique<StreamFramer>(*streamsMap_, *flowControlManager_, *this, version_);
  frameSource_ = std::make_unique<FramerFrameSource>(*streamFramer_);
  SetupDatagramFlows();

  // Crypto on stream 1.
  if (isClient) {
    // This must be the first stream opened on the map, so that the handshake gets ID 1.
    auto s1 = streamsMap_->OpenStream();
    if (!s1.ok()) return s1.error();
    streamFramer_->SetCryptoStream(*s1);
    auto cs = handshake::NewCryptoSetupClient(
        params_.hostname, connectionID_, version_, std::make_shared<CryptoStreamAdapter>(*s1),
        params_.tlsConfig, connectionParameters_, aeadChanged_, ClientTransportParameters(config_),
        params_.negotiatedVersions, handshake::CryptoSetupClientOptions{&clock_, {}, {}, params_.beforeServerHello});
    if (!cs.ok()) return cs.error();
    cryptoSetup_ = std::move(*cs);
  } else {
    // The server creates stream 1 itself instead of waiting for the client's first packet. The
    // accept below then uses it up, so the application's first AcceptStream yields a data stream
    // and not the handshake's.
    auto s1 = streamsMap_->GetOrOpenStream(1);
    if (!s1.ok()) return s1.error();
    streamFramer_->SetCryptoStream(*s1);
    (void)streamsMap_->AcceptStream();
    handshake::CryptoSetupServerParams sp;
    sp.connID = connectionID_;
    sp.remoteAddr = params_.conn->RemoteAddr();
    sp.version = version_;
    sp.supportedVersions = params_.supportedVersions;
    sp.scfg = params_.scfg;
    sp.cryptoStream = std::make_shared<CryptoStreamAdapter>(*s1);
    sp.connectionParameters = connectionParameters_.get();
    sp.aeadChanged = aeadChanged_;
    sp.ephemeralKeys = params_.ephemeralKeys;
    sp.clock = &clock_;
    auto cs = handshake::NewCryptoSetup(std::move(sp));
    if (!cs.ok()) return cs.error();
    cryptoSetup_ = std::move(*cs);
  }
  // Done once either branch has set cryptoSetup_, and before the packer and unpacker receive it.
  if (config_.DisableEncryption) {
    LOG_INFO("******* WARNING *******: CID %x 'disable-encrytion' was specified.", connectionID_);
    cryptoSetup_->DisableCrypto();
  }
  // Both objects take dereferenced members, so cryptoSetup_ and frameSource_ must already be set.
  packer_ = std::make_unique<PacketPacker>(connectionID_, perspective_, version_, *cryptoSetup_,
                                           *this, *frameSource_, clock_);
  unpacker_ = std::make_unique<PacketUnpacker>(version_, *cryptoSetup_, &clock_);
  StartPathManager();
  return {};
}

// Nothing is cached: each call asks the parameter manager, so a changed limit shows at once. Setup
// fills in params before the streams map receives limits_.
uint32_t Session::Limits::GetMaxOutgoingStreams() const { return params->GetMaxOutgoingStreams(); }
uint32_t Session::Limits::GetMaxIncomingStreams() const { return params->GetMaxIncomingStreams(); }

// Usable only after Setup has succeeded, since unpacker_ is created near its end.
Unpacker& Session::GetUnpacker() { return *unpacker_; }

// The path manager stops before the path set is emptied. Every path is asked to close before the
// references are dropped, and the crypto task is joined here because the members are destroyed
// right after this body.
Session::~Session() {
  StopPathManager();
  std::vector<std::shared_ptr<Path>> paths = pathSet_.TakeAll();
  for (auto& p : paths) p->RequestClose();
  paths.clear();
  cryptoTask_.Join();
}

}  // namespace quic
