// The connection's own defaults and the values negotiated in the crypto handshake. Shared by
// the session, the crypto-stream task, the path tasks and the stream and datagram code: every
// operation may be called from any task.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "quic/internal/handshake/path_params.h"
#include "quic/internal/handshake/sch_running_mode.h"
#include "quic/internal/handshake/tags.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

class ConnectionParametersManager {
 public:
  virtual ~ConnectionParametersManager() = default;
  virtual bool AutoSwitch() const = 0;
  virtual bool DisableConnectionFlowControl() const = 0;
  virtual bool DisablePacing() const = 0;
  virtual bool DisableReinject() const = 0;
  virtual bool EnableDatagramRetransmit() const = 0;
  virtual bool EnableEnhancedDatagram() const = 0;
  virtual bool EnableSinglePathSmoothing() const = 0;
  virtual CheckPathParams GetCheckPathConfiguration() const = 0;
  virtual std::string GetClientVersion() const = 0;
  virtual std::string GetCongestionRunMode() const = 0;
  virtual float GetDelayFactor() const = 0;
  virtual base::Result<TagMap> GetHelloMap() const = 0;
  virtual base::Duration GetIdleConnectionStateLifetime() const = 0;
  virtual uint32_t GetJitterDelay() const = 0;
  virtual base::Duration GetMaxDelayUntilFailed() const = 0;
  virtual uint32_t GetMaxIncomingStreams() const = 0;
  virtual uint32_t GetMaxOutgoingStreams() const = 0;
  virtual protocol::ByteCount GetMaxReceiveConnectionFlowControlWindow() const = 0;
  virtual protocol::ByteCount GetMaxReceiveStreamFlowControlWindow() const = 0;
  virtual base::Duration GetMinDelayUntilLost() const = 0;
  virtual base::Duration GetMinSwitchPathRTT() const = 0;
  virtual uint32_t GetPathIdleTimeout() const = 0;
  virtual protocol::ByteCount GetReceiveConnectionFlowControlWindow() const = 0;
  virtual protocol::ByteCount GetReceiveStreamFlowControlWindow() const = 0;
  virtual SchRunningMode GetSchedulerRunMode() const = 0;
  virtual protocol::ByteCount GetSendConnectionFlowControlWindow() const = 0;
  virtual protocol::ByteCount GetSendStreamFlowControlWindow() const = 0;
  virtual double GetSwitchPathTolerance() const = 0;
  virtual double GetTimeReorderingFraction() const = 0;
  virtual bool IgnorePotentiallyFailed() const = 0;
  // Adopts the peer's tags in a fixed order; stops at the first failure, keeping what was
  // adopted before it.
  virtual base::Error SetFromMap(const TagMap& tags) = 0;
  virtual bool TruncateConnectionID() const = 0;
};

// What the session's configuration gives a new manager.
struct ConnectionParametersOptions {
  protocol::Perspective perspective = protocol::PerspectiveClient;
  protocol::VersionNumber version = 0;
  protocol::ByteCount MaxReceiveStreamFlowControlWindow = 0;
  protocol::ByteCount MaxReceiveConnectionFlowControlWindow = 0;
  base::Duration IdleTimeout;
  FastSwitchingParams FastSwitchingConfig;
  bool EnableEnhancedDatagram = false;
  bool EnableSinglePathSmoothing = false;
  float DelayFactor = 0;
  CheckPathParams CheckPathConfig;
  uint32_t JitterDelay = 0;
  uint32_t PathIdleTimeout = 0;
  bool IgnorePotentiallyFailed = false;
  bool EnableDatagramRetransmit = false;
  bool DisableConnectionFlowControl = false;
  // The limit on streams the peer opens that this side's hello announces ("MIDS"); 0 keeps
  // 65535. Only a test gateway sets it.
  uint32_t MaxIncomingDynamicStreams = 0;
};

// SetFromMap reports JSON values it could not decode ("unmarshal value ... err: ...") at error
// level of the process logger.
std::unique_ptr<ConnectionParametersManager> NewConnectionParamatersManager(
    const ConnectionParametersOptions& o);

}  // namespace quic::handshake
