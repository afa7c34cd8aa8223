/*
 * Flows are kept in a hash map for lookup by ID, with a vector of their IDs for opening order;
 * insertion and removal change both together with the count of peer flows. A received frame goes
 * through GetOrOpenDatagramFlow, which creates missing peer flows and wakes tasks waiting in
 * AcceptDatagramFlow. One shared mutex guards all of it; RemoveDatagramFlow takes no lock and
 * relies on the exclusive one Iterate holds around its callback. CloseWithError stores the error
 * that open and accept return from then on.
 */
#include "quic/datagram_flows_map.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "quic/qerr/errors.h"

namespace quic {

using protocol::DatagramFlowID;

namespace {
constexpr qerr::ErrorCode kInvalidDatagramFlow = 15;
}

DatagramFlowsMap::DatagramFlowsMap(Options options,
                                   const handshake::ConnectionParametersManager& params,
                                   base::Clock& clock, Factory newDatagramFlow)
    : options_(options),
      params_(params),
      clock_(clock),
      newDatagramFlow_(std::move(newDatagramFlow)),
      nextDatagramFlow_(options.perspective == protocol::PerspectiveClient ? 1 : 2),
      nextDatagramFlowToAccept_(options.perspective == protocol::PerspectiveClient ? 2 : 1) {}

bool DatagramFlowsMap::IsPeerID(DatagramFlowID id) const {
  const bool odd = id % 2 == 1;
  return options_.perspective == protocol::PerspectiveClient ? !odd : odd;
}

void DatagramFlowsMap::PutDatagramFlowLocked(DatagramFlowPtr flow) {
  // Read first, because the pointer is moved into the map below.
  const DatagramFlowID id = flow->FlowID();
  // An ID already present is left as it is; the openers never make one twice.
  if (!datagramFlows_.emplace(id, std::move(flow)).second) return;
  openDatagramFlows_.push_back(id);
  if (IsPeerID(id)) ++peerFlows_;
}

base::Result<DatagramFlowPtr> DatagramFlowsMap::OpenDatagramFlow() {
  std::unique_lock l(mu_);
  if (closeErr_) return closeErr_;
  const DatagramFlowID id = nextDatagramFlow_;
  // The check comes before the counter moves, so a refused call changes nothing. With the default
  // limit a client's last ID is 16,777,215 and a server's 16,777,214.
  const DatagramFlowID limit = std::min(options_.ownFlowIDLimit, kDatagramFlowIDLimit);
  if (id >= limit) {
    return base::Errorf("cannot open datagram flow %d: flow IDs end below %d", id, limit);
  }
  nextDatagramFlow_ += 2;
  DatagramFlowPtr flow = newDatagramFlow_(id);
  PutDatagramFlowLocked(flow);
  return flow;
}

base::Result<DatagramFlowPtr> DatagramFlowsMap::AcceptDatagramFlow() {
  std::unique_lock l(mu_);
  for (;;) {
    // Tested before the lookup, so after a close flows still waiting to be accepted are not handed
    // out.
    if (closeErr_) return closeErr_;
    if (auto it = datagramFlows_.find(nextDatagramFlowToAccept_); it != datagramFlows_.end()) {
      LOG_DEBUG("Accept CID %x Datagram FlowID %d, enhanced: %v, smoothing: %v",
                options_.connectionID, nextDatagramFlowToAccept_, params_.EnableEnhancedDatagram(),
                params_.EnableSinglePathSmoothing());
      nextDatagramFlowToAccept_ += 2;
      return it->second;
    }
    nextDatagramFlowOrErrCond_.wait(l);
  }
}

base::Result<DatagramFlowPtr> DatagramFlowsMap::GetOrOpenDatagramFlow(DatagramFlowID id) {
  {
    std::shared_lock l(mu_);
    if (auto it = datagramFlows_.find(id); it != datagramFlows_.end()) return it->second;
  }
  std::unique_lock l(mu_);
  // The lookup is repeated because the lock was released in between, and another task may have
  // opened a flow meanwhile.
  if (auto it = datagramFlows_.find(id); it != datagramFlows_.end()) return it->second;
  if (!IsPeerID(id)) {
    if (id > nextDatagramFlow_) {
      return qerr::Error(kInvalidDatagramFlow,
                         options_.perspective == protocol::PerspectiveClient
                             ? base::Sprintf("attempted to open datagram flow %d from server-side", id)
                             : base::Sprintf("attempted to open datagram flow %d from client-side", id));
    }
    return DatagramFlowPtr();
  }
  // The ID is not in the map but was passed already, so its flow is gone; a late frame must not
  // bring it back. On a client ID 0 ends here too, even before the peer has opened a flow.
  if (id <= highestDatagramFlowOpenedByPeer_) return DatagramFlowPtr();
  const DatagramFlowID first = highestDatagramFlowOpenedByPeer_ != 0
                                   ? highestDatagramFlowOpenedByPeer_ + 2
                                   : (options_.perspective == protocol::PerspectiveClient ? 2 : 1);
  // On a client with 4 as the highest ID so far, a frame for 10 gives first = 6 and (10 - 6) / 2 +
  // 1 = 3 new flows: 6, 8 and 10.
  const size_t adding = (id - first) / 2 + 1;
  // Checked for the whole run before any flow is made, so a refused frame opens none and a far-off
  // ID cannot start a long loop.
  if (peerFlows_ + adding > options_.maxPeerFlows) {
    return qerr::Error(qerr::TooManyOpenStreams,
                       base::Sprintf("peer datagram flow %d would make %d open peer flows, the "
                                     "limit is %d",
                                     id, peerFlows_ + adding, options_.maxPeerFlows));
  }
  for (DatagramFlowID x = first; x <= id; x += 2) {
    PutDatagramFlowLocked(newDatagramFlow_(x));
    highestDatagramFlowOpenedByPeer_ = x;
  }
  nextDatagramFlowOrErrCond_.notify_all();
  return datagramFlows_[id];
}

DatagramFlowPtr DatagramFlowsMap::GetDatagramFlow(DatagramFlowID id) const {
  std::shared_lock l(mu_);
  auto it = datagramFlows_.find(id);
  return it == datagramFlows_.end() ? nullptr : it->second;
}

base::Error DatagramFlowsMap::Iterate(const IterateFn& fn) {
  std::unique_lock l(mu_);
  // A copy, because RemoveDatagramFlow erases from the original during the walk.
  const std::vector<DatagramFlowID> ids = openDatagramFlows_;
  for (DatagramFlowID id : ids) {
    auto it = datagramFlows_.find(id);
    // Reached when a callback has removed a flow other than its own that was still to come;
    // removing the current one is fine.
    if (it == datagramFlows_.end()) {
      return base::Error::New("datagramFlowMap: Error accessing the datagram flow map");
    }
    DatagramFlowPtr flow = it->second;  // stays alive if the callback removes it
    // The exclusive lock is held here and is not recursive, so the callback must not call map
    // methods that lock.
    auto [cont, err] = fn(*flow);
    if (err) return err;
    if (!cont) break;
  }
  return {};
}

base::Error DatagramFlowsMap::RemoveDatagramFlow(DatagramFlowID id) {
  auto it = datagramFlows_.find(id);
  if (it == datagramFlows_.end()) {
    return base::Errorf("attempted to remove non-existing datagram flow: %d", id);
  }
  datagramFlows_.erase(it);
  openDatagramFlows_.erase(std::find(openDatagramFlows_.begin(), openDatagramFlows_.end(), id));
  // This frees a place for a new peer flow, but the highest ID opened stays, so the removed ID
  // cannot be opened again.
  if (IsPeerID(id)) --peerFlows_;
  return {};
}

void DatagramFlowsMap::CloseWithError(base::Error err) {
  std::unique_lock l(mu_);
  closeErr_ = err;
  nextDatagramFlowOrErrCond_.notify_all();
  // Flows are cancelled but stay in the map; the walk still has to remove them.
  for (auto& [id, flow] : datagramFlows_) flow->Cancel(err);
}

DelayDecision DatagramFlowsMap::CalcDelay(protocol::PathID path, uint32_t timestamp) {
  // A zero timestamp gets the default decision and leaves the delay state untouched.
  if (timestamp == 0) return {};
  std::unique_lock l(mu_);
  return delay_.CalcDelay(path, timestamp, clock_.Now(), clock_.WallNow(), params_);
}

std::optional<base::Time> DatagramFlowsMap::NextTimingDeadline() const {
  std::shared_lock l(mu_);
  std::optional<base::Time> next;
  for (const auto& [id, flow] : datagramFlows_) {
    if (auto d = flow->TimingDeadline(); d && (!next || d->Before(*next))) next = d;
  }
  return next;
}

void DatagramFlowsMap::OnTimer(base::Time now) {
  std::shared_lock l(mu_);
  for (const auto& [id, flow] : datagramFlows_) flow->OnTimer(now);
}

size_t DatagramFlowsMap::Len() const {
  std::shared_lock l(mu_);
  return datagramFlows_.size();
}

size_t DatagramFlowsMap::PeerFlows() const {
  std::shared_lock l(mu_);
  return peerFlows_;
}

}  // namespace quic
