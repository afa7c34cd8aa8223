// The windows of every stream plus the connection's own, behind one reader-writer lock, so
// that the session loop, stream readers and writers and statistics tasks see them move
// together. Every byte counted on a stream that contributes to the connection is counted on
// the connection too; a frame that passes either window is a flow-control violation, reported
// with the stream's or the connection's figures. Window updates are collected in one pass:
// each contributing stream that was not updated, or whose increment grew, raises the
// connection's increment to the number of streams times that increment first, so the
// connection window can carry every stream at that rate. Whether a read made an update due
// is answered from a count of due streams and the largest contributing increment, kept as
// windows move, so a read does not walk every stream.
#include "quic/internal/flowcontrol/flow_control_manager.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/format.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/qerr/errors.h"

namespace quic::flowcontrol {

namespace {

base::Error MapError() { return base::Error::New("Error accessing the flowController map."); }

ByteCount SatMul(ByteCount a, ByteCount b) {
  ByteCount r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

ByteCount SatAdd(ByteCount a, ByteCount b) {
  ByteCount r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

class FlowControlManagerImpl final : public FlowControlManager {
 public:
  FlowControlManagerImpl(const handshake::ConnectionParametersManager* cp, const RTTReader* rtt,
                         const RemoteRTTs* remote, const base::Clock* clock)
      : cp_(cp),
        rtt_(rtt),
        remote_(remote),
        clock_(clock),
        conn_(0, false, cp, rtt, remote, clock) {}

  base::Error AddBytesRead(StreamID stream, ByteCount n) override {
    bool updateDue = false;
    return AddBytesRead(stream, n, updateDue);
  }
  base::Error AddBytesRead(StreamID stream, ByteCount n, bool& updateDue) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    const bool wasDue = fc->WindowUpdateDue();
    fc->AddBytesRead(n);
    if (!wasDue && fc->WindowUpdateDue()) ++dueStreams_;
    if (fc->ContributesToConnection()) conn_.AddBytesRead(n);
    updateDue = UpdatesDueLocked();
    return {};
  }
  base::Error AddBytesRetrans(StreamID stream, ByteCount n) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    fc->AddBytesRetrans(n);
    if (fc->ContributesToConnection()) conn_.AddBytesRetrans(n);
    return {};
  }
  base::Error AddBytesSent(StreamID stream, ByteCount n) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    fc->AddBytesSent(n);
    if (fc->ContributesToConnection()) conn_.AddBytesSent(n);
    return {};
  }
  base::Result<ByteCount> GetBytesRead(StreamID stream) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    return fc->BytesRead();
  }
  base::Result<ByteCount> GetBytesRetrans(StreamID stream) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    return fc->BytesRetrans();
  }
  base::Result<ByteCount> GetBytesSent(StreamID stream) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    return fc->BytesSent();
  }
  ByteCount GetConnectionBytesSent() const override {
    std::shared_lock l(mu_);
    return conn_.BytesSent();
  }
  base::Result<HighestReceived> GetHighestReceived(StreamID stream) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    return HighestReceived{fc->HighestReceived(), conn_.HighestReceived()};
  }
  base::Result<ByteCount> GetReceiveWindow(StreamID stream) const override {
    std::shared_lock l(mu_);
    const auto* fc = FindOrConn(stream);
    if (!fc) return MapError();
    return fc->ReceiveWindow();
  }
  base::Result<ByteCount> GetReceiveWindowIncrement(StreamID stream) const override {
    std::shared_lock l(mu_);
    const auto* fc = FindOrConn(stream);
    if (!fc) return MapError();
    return fc->ReceiveWindowIncrement();
  }

  // Whether GetWindowUpdates(false) would list a window now, found without its changes. With
  // no stream due, that walk raises the connection's increment by every contributing stream's
  // increment in turn, which ends at the raise by the largest.
  bool UpdatesDueLocked() const {
    if (dueStreams_ != 0) return true;
    const ByteCount n = streams_.size();
    return conn_.WindowUpdateDueWith(
        conn_.RaisedIncrement(conn_.ReceiveWindowIncrement(), SatMul(n, maxIncrement_)));
  }
  void RecountLocked() {
    dueStreams_ = 0;
    maxIncrement_ = 0;
    for (const auto& [id, fc] : streams_) Count(*fc);
  }
  void Count(const FlowController& fc) {
    if (fc.WindowUpdateDue()) ++dueStreams_;
    if (fc.ContributesToConnection()) {
      maxIncrement_ = std::max(maxIncrement_, fc.ReceiveWindowIncrement());
    }
  }

  std::vector<WindowUpdate> GetWindowUpdates(bool force) override {
    std::unique_lock l(mu_);
    std::vector<WindowUpdate> out;
    ByteCount n = streams_.size();
    // A stream's window does not move again in this pass, so the counts are taken in the
    // same walk.
    dueStreams_ = 0;
    maxIncrement_ = 0;
    for (auto& [id, fc] : streams_) {
      WindowUpdateResult r = fc->MaybeUpdateWindow();
      if (force || r.updated) out.push_back({id, r.receiveWindow});
      if (fc->ContributesToConnection() && r.increment != 0) {
        conn_.EnsureMinimumWindowIncrement(SatMul(n, r.increment));
      }
      Count(*fc);
    }
    WindowUpdateResult r = conn_.MaybeUpdateWindow();
    if (force || r.updated) out.push_back({0, r.receiveWindow});
    return out;
  }

  base::Error IncrementHighestReceived(StreamID stream, ByteCount n) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    fc->IncrementHighestReceived(n);
    return CheckReceived(*fc, fc->HighestReceived(), n);
  }

  void NewStream(StreamID stream, bool contributes) override {
    std::unique_lock l(mu_);
    if (streams_.count(stream)) return;
    auto it = streams_.emplace(
        stream, std::make_unique<FlowController>(stream, contributes, cp_, rtt_, remote_, clock_));
    Count(*it.first->second);
  }

  ByteCount RemainingConnectionWindowSize() const override {
    std::shared_lock l(mu_);
    return conn_.SendWindowSize();
  }

  void RemoveStream(StreamID stream) override {
    std::unique_lock l(mu_);
    if (streams_.erase(stream) != 0) RecountLocked();
  }

  base::Error ResetStream(StreamID stream, ByteCount finalOffset) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    if (finalOffset < fc->HighestReceived())
      return qerr::CodeError(qerr::StreamDataAfterTermination);
    return UpdateReceived(*fc, finalOffset);
  }

  ByteCount SendWindowOffset(StreamID stream) const override {
    std::shared_lock l(mu_);
    const auto* fc = FindOrConn(stream);
    if (!fc) return UINT64_MAX;
    return fc->SendWindowOffset();
  }

  base::Result<ByteCount> SendWindowSize(StreamID stream) const override {
    std::shared_lock l(mu_);
    const auto* fc = Find(stream);
    if (!fc) return MapError();
    ByteCount size = fc->SendWindowSize();
    if (fc->ContributesToConnection()) size = std::min(size, conn_.SendWindowSize());
    return size;
  }

  ByteCount SendWindowSizeOf(const std::vector<StreamID>& streams) const override {
    std::shared_lock l(mu_);
    ByteCount own = 0, counted = 0;
    for (StreamID id : streams) {
      const auto* fc = Find(id);
      if (!fc) continue;
      ByteCount& sum = fc->ContributesToConnection() ? counted : own;
      sum = SatAdd(sum, fc->SendWindowSize());
    }
    return SatAdd(own, std::min(counted, conn_.SendWindowSize()));
  }

  base::Error UpdateBytesSent(StreamID stream, ByteCount offset) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    if (offset > fc->BytesSent()) {
      ByteCount inc = offset - fc->BytesSent();
      fc->SetBytesSent(offset);
      if (fc->ContributesToConnection()) conn_.AddBytesSent(inc);
    }
    return {};
  }

  base::Error UpdateHighestReceived(StreamID stream, ByteCount offset) override {
    std::unique_lock l(mu_);
    auto* fc = Find(stream);
    if (!fc) return MapError();
    return UpdateReceived(*fc, offset);
  }

  base::Result<bool> UpdateWindow(StreamID stream, ByteCount offset) override {
    std::unique_lock l(mu_);
    auto* fc = stream == 0 ? &conn_ : Find(stream);
    if (!fc) return MapError();
    return fc->UpdateSendWindow(offset);
  }

  ByteCount GetSmallestWindowSize() const override {
    std::shared_lock l(mu_);
    ByteCount smallest = 0;
    bool first = true;
    for (const auto& [id, fc] : streams_) {
      ByteCount s = fc->SendWindowSize();
      if (first || smallest == 0 || s < smallest) smallest = s;
      first = false;
    }
    return smallest;
  }

 private:
  FlowController* Find(StreamID stream) {
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  const FlowController* Find(StreamID stream) const {
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  const FlowController* FindOrConn(StreamID stream) const {
    return stream == 0 ? &conn_ : Find(stream);
  }

  base::Error UpdateReceived(FlowController& fc, ByteCount offset) {
    ByteCount delta = fc.UpdateHighestReceived(offset);
    return CheckReceived(fc, offset, delta);
  }

  // `reported` is the offset the stream's error text names.
  base::Error CheckReceived(FlowController& fc, ByteCount reported, ByteCount delta) {
    if (fc.CheckFlowControlViolation()) {
      return qerr::Error(qerr::FlowControlReceivedTooMuchData,
                         base::Sprintf("Received %d bytes on stream %d, allowed %d bytes", reported,
                                       fc.ID(), fc.ReceiveWindow()));
    }
    if (fc.ContributesToConnection()) {
      conn_.IncrementHighestReceived(delta);
      if (conn_.CheckFlowControlViolation()) {
        return qerr::Error(qerr::FlowControlReceivedTooMuchData,
                           base::Sprintf("Received %d bytes for the connection, allowed %d bytes",
                                         conn_.HighestReceived(), conn_.ReceiveWindow()));
      }
    }
    return {};
  }

  const handshake::ConnectionParametersManager* cp_;
  const RTTReader* rtt_;
  const RemoteRTTs* remote_;
  const base::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<StreamID, std::unique_ptr<FlowController>> streams_;
  FlowController conn_;
  size_t dueStreams_ = 0;     // streams whose WindowUpdateDue() holds
  ByteCount maxIncrement_ = 0;  // the largest increment of a contributing stream
};

}  // namespace

std::unique_ptr<FlowControlManager> NewFlowControlManager(
    const handshake::ConnectionParametersManager* connectionParameters, const RTTReader* rttStats,
    const RemoteRTTs* remoteRTTs, const base::Clock* clock) {
  return std::make_unique<FlowControlManagerImpl>(connectionParameters, rttStats, remoteRTTs,
                                                  clock);
}

}  // namespace quic::flowcontrol
