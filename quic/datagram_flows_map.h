// The datagram flows of one session: opens own flows (client odd IDs from 1, server even from
// 2), opens peer flows when their first frame arrives (every lower peer ID too, so they are
// accepted in ID order), lets the event loop walk and remove flows, and cancels them all when
// the session closes. It also holds the session-wide delay state of timestamped datagrams.
//
// Flow IDs travel in 24 bits, so own IDs stop below 2^24; a peer may hold at most a set number
// of open flows, since each costs queues and reassembly state here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quic/datagram_delay.h"
#include "quic/datagram_flow.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

using DatagramFlowPtr = std::shared_ptr<DatagramFlowImpl>;

inline constexpr size_t kDefaultMaxPeerDatagramFlows = 256;
inline constexpr protocol::DatagramFlowID kDatagramFlowIDLimit = 1u << 24;

class DatagramFlowsMap {
 public:
  struct Options {
    protocol::Perspective perspective = protocol::PerspectiveClient;
    protocol::ConnectionID connectionID = 0;
    // Peer-opened flows open at once; a frame that would pass it is a session error.
    size_t maxPeerFlows = kDefaultMaxPeerDatagramFlows;
    // Own IDs stay below it; at most kDatagramFlowIDLimit, the 24 bits of the wire.
    protocol::DatagramFlowID ownFlowIDLimit = kDatagramFlowIDLimit;
  };
  // The session's flow constructor.
  using Factory = std::function<DatagramFlowPtr(protocol::DatagramFlowID)>;

  // `params` and `clock` must outlive the map.
  DatagramFlowsMap(Options options, const handshake::ConnectionParametersManager& params,
                   base::Clock& clock, Factory newDatagramFlow);

  // Application tasks.
  base::Result<DatagramFlowPtr> OpenDatagramFlow();
  // Waits for the next peer flow in ID order, or the close.
  base::Result<DatagramFlowPtr> AcceptDatagramFlow();

  // Event loop, for a received frame: the open flow, or null for a flow that is gone. An own
  // ID never opened is QuicError 15; a peer ID past the open-flow limit is a QuicError too.
  // The receive path closes the session with any error returned.
  base::Result<DatagramFlowPtr> GetOrOpenDatagramFlow(protocol::DatagramFlowID id);

  // The open flow, or null; never opens one.
  DatagramFlowPtr GetDatagramFlow(protocol::DatagramFlowID id) const;

  // Event loop: walks the open flows in opening order under the exclusive lock; the callback
  // returns (continue, error) and may call RemoveDatagramFlow.
  using IterateFn = std::function<std::pair<bool, base::Error>(DatagramFlowImpl&)>;
  base::Error Iterate(const IterateFn& fn);
  // Only from inside Iterate.
  base::Error RemoveDatagramFlow(protocol::DatagramFlowID id);

  // Session closing.
  void CloseWithError(base::Error err);

  // Event loop, for every received DATAGRAM_FLOW frame.
  DelayDecision CalcDelay(protocol::PathID path, uint32_t timestamp);

  // Event loop timers of the flows' timing queues.
  std::optional<base::Time> NextTimingDeadline() const;
  void OnTimer(base::Time now);

  size_t Len() const;
  size_t PeerFlows() const;
  // A snapshot for the debug dump, taken under the shared lock.
  template <typename Fn>
  void ReadDelayState(Fn&& fn) const {
    std::shared_lock l(mu_);
    fn(delay_);
  }

 private:
  bool IsPeerID(protocol::DatagramFlowID id) const;
  // Under the exclusive lock.
  void PutDatagramFlowLocked(DatagramFlowPtr flow);

  const Options options_;
  const handshake::ConnectionParametersManager& params_;
  base::Clock& clock_;
  const Factory newDatagramFlow_;

  mutable std::shared_mutex mu_;
  std::condition_variable_any nextDatagramFlowOrErrCond_;
  std::unordered_map<protocol::DatagramFlowID, DatagramFlowPtr> datagramFlows_;
  std::vector<protocol::DatagramFlowID> openDatagramFlows_;
  protocol::DatagramFlowID nextDatagramFlow_;
  protocol::DatagramFlowID highestDatagramFlowOpenedByPeer_ = 0;
  protocol::DatagramFlowID nextDatagramFlowToAccept_;
  size_t peerFlows_ = 0;
  base::Error closeErr_;
  DatagramDelayState delay_;
};

}  // namespace quic
