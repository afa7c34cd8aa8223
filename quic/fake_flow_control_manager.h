// A flow-control manager for tests of streams and the framer: windows are set by hand and every
// count is kept per stream. Thread-safe.
#pragma once

#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"

namespace quic {

// One mutex covers the per-stream table and the connection window. Members that hold it never call
// another locking member, because std::mutex is not recursive: the getters and the three-argument
// AddBytesRead delegate without holding it. Only some queries reflect the settings and counts;
// others return fixed values whatever was recorded.
class FakeFlowControlManager : public flowcontrol::FlowControlManager {
 public:
  using ByteCount = protocol::ByteCount;
  using StreamID = protocol::StreamID;
  // A quarter of the type's maximum, so adding up to four such values still does not overflow.
  static constexpr ByteCount kOpen = std::numeric_limits<ByteCount>::max() / 4;

  struct Counts {
    // sent accumulates through AddBytesSent, while sentOffset is simply the last offset given to
    // UpdateBytesSent; neither is derived from the other.
    ByteCount read = 0, sent = 0, retrans = 0, highest = 0, sentOffset = 0;
    ByteCount sendWindow = kOpen;
    ByteCount receiveLimit = kOpen;
  };

  void SetSendWindow(StreamID id, ByteCount w) {
    std::lock_guard l(mu_);
    streams_[id].sendWindow = w;
  }
  void SetReceiveLimit(StreamID id, ByteCount w) {
    std::lock_guard l(mu_);
    streams_[id].receiveLimit = w;
  }
  void SetConnectionWindow(ByteCount w) {
    std::lock_guard l(mu_);
    connectionWindow_ = w;
  }
  // Returns a copy, so the caller reads it without the lock. An unseen stream is inserted with
  // zero counts and open windows.
  Counts Get(StreamID id) {
    std::lock_guard l(mu_);
    return streams_[id];
  }

  base::Error AddBytesRead(StreamID s, ByteCount n) override {
    std::lock_guard l(mu_);
    streams_[s].read += n;
    return {};
  }
  // The fake has no receive windows to judge by: every read has an update due unless a test
  // says otherwise.
  base::Error AddBytesRead(StreamID s, ByteCount n, bool& updateDue) override {
    updateDue = updateDue_.load();
    return AddBytesRead(s, n);
  }
  void SetUpdateDue(bool due) { updateDue_.store(due); }
  base::Error AddBytesRetrans(StreamID s, ByteCount n) override {
    std::lock_guard l(mu_);
    streams_[s].retrans += n;
    return {};
  }
  base::Error AddBytesSent(StreamID s, ByteCount n) override {
    std::lock_guard l(mu_);
    Counts& c = streams_[s];
    c.sent += n;
    // Stops at zero: a window of 100 after 150 bytes sent becomes 0.
    c.sendWindow = c.sendWindow >= n ? c.sendWindow - n : 0;
    // Streams 1 and 3 do not draw on the connection window. With 120 left, 50 bytes on stream 5
    // leave 70, while on stream 3 they leave 120.
    if (s != 1 && s != 3) connectionWindow_ = connectionWindow_ >= n ? connectionWindow_ - n : 0;
    return {};
  }
  base::Result<ByteCount> GetBytesRead(StreamID s) override { return Get(s).read; }
  base::Result<ByteCount> GetBytesRetrans(StreamID s) override { return Get(s).retrans; }
  base::Result<ByteCount> GetBytesSent(StreamID s) override { return Get(s).sent; }
  ByteCount GetConnectionBytesSent() const override { return 0; }
  base::Result<flowcontrol::HighestReceived> GetHighestReceived(StreamID s) override {
    return flowcontrol::HighestReceived{Get(s).highest, 0};
  }
  // Stays open even after SetReceiveLimit, which takes effect only in UpdateHighestReceived.
  base::Result<ByteCount> GetReceiveWindow(StreamID) const override { return kOpen; }
  base::Result<ByteCount> GetReceiveWindowIncrement(StreamID) const override { return 0; }
  std::vector<flowcontrol::WindowUpdate> GetWindowUpdates(bool) override { return {}; }
  base::Error IncrementHighestReceived(StreamID, ByteCount) override { return {}; }
  void NewStream(StreamID, bool) override {}
  ByteCount RemainingConnectionWindowSize() const override {
    std::lock_guard l(mu_);
    return connectionWindow_;
  }
  void RemoveStream(StreamID) override {}
  base::Error ResetStream(StreamID, ByteCount) override { return {}; }
  ByteCount SendWindowOffset(StreamID) const override { return kOpen; }
  base::Result<ByteCount> SendWindowSize(StreamID s) const override {
    std::lock_guard l(mu_);
    // Uses find because this method is const; an unseen stream reads as open and gains no entry.
    auto it = streams_.find(s);
    return it == streams_.end() ? kOpen : it->second.sendWindow;
  }
  base::Error UpdateBytesSent(StreamID s, ByteCount offset) override {
    std::lock_guard l(mu_);
    streams_[s].sentOffset = offset;
    return {};
  }
  base::Error UpdateHighestReceived(StreamID s, ByteCount offset) override {
    std::lock_guard l(mu_);
    Counts& c = streams_[s];
    // The limit itself is allowed: with a limit of 100, offset 100 passes and 101 fails. A refused
    // offset leaves highest unchanged.
    if (offset > c.receiveLimit) return base::Error::New("flow control violation");
    if (offset > c.highest) c.highest = offset;
    return {};
  }
  base::Result<bool> UpdateWindow(StreamID, ByteCount) override { return false; }
  ByteCount GetSmallestWindowSize() const override { return kOpen; }
  ByteCount SendWindowSizeOf(const std::vector<StreamID>& streams) const override {
    // Windows set by SetSendWindow are not consulted here; only an empty list gives 0.
    return streams.empty() ? 0 : kOpen;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<StreamID, Counts> streams_;
  ByteCount connectionWindow_ = kOpen;
  // Atomic because it is read and set without mu_.
  std::atomic<bool> updateDue_{true};
};

}  // namespace quic
