// The path manager's view of its session, apart from the path manager itself so that the
// session's header need not include the manager.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "quic/internal/handshake/sch_running_mode.h"
#include "quic/internal/protocol/protocol.h"

namespace base::net {
class UDPSocket;
struct UDPAddr;
}  // namespace base::net

namespace quic::handshake {
class ConnectionParametersManager;
}  // namespace quic::handshake

namespace quic::wire {
class AddAddressFrame;
}  // namespace quic::wire

namespace quic {

class Connection;
struct Config;

// What the path manager may ask of its session beyond the path set.
class PathManagerSession {
 public:
  // ---- Any thread; fixed for the session's life. ----
  virtual protocol::ConnectionID ConnectionID() const = 0;
  virtual protocol::Perspective Perspective() const = 0;
  virtual base::Clock& Clock() const = 0;
  virtual const Config& GetConfig() const = 0;
  virtual handshake::ConnectionParametersManager& Params() = 0;

  // ---- Any task; never waits. ----
  // The next packet any path sends carries these ADD_ADDRESS frames.
  virtual void QueueAddAddresses(std::vector<wire::AddAddressFrame> frames) = 0;
  // Path manager's task: the loop forbids sending on path `id` and closes it (marked against
  // reuse, its task told to end). False when the loop's queue was full.
  virtual bool OfferClosePath(protocol::PathID id) = 0;

  // ---- The event loop only (server). ----
  // The connection a path the client opened answers on; none when the session has no way.
  virtual std::shared_ptr<Connection> NewServerConn(std::shared_ptr<base::net::UDPSocket> sock,
                                                    const base::net::UDPAddr& remote) = 0;
  // A client path of run mode `mode` is being made: the scheduler takes the peer's settings,
  // and on the gateway (`adjustPolicy`) the policy its run mode asks for. Whether the new
  // path checks its latest RTT.
  virtual bool AdjustSchedulerForPeerPath(handshake::SchRunningMode mode, bool adjustPolicy) = 0;

 protected:
  ~PathManagerSession() = default;
};

}  // namespace quic
