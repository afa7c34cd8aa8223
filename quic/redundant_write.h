// The per-path write cursors of a stream in the Redundant scheduler mode.
//
// Every carrying path sends the whole current write from its own position, at its own stream
// offset, in its own packets, so the first copy to arrive wins. The write completes when one
// path's full copy is known to be acknowledged, when no path other than path 0 still owes
// data, or when every path that still owes data cannot send any more. Completion is only ever
// tested once some path has taken the whole write, so every byte of a completed write is on
// its way on at least one path (lost packets come back through the shared retransmission
// queue).
//
// The owning stream's lock guards everything except the ready flags, which the framer reads
// without it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quic/internal/protocol/protocol.h"

namespace quic {

struct RedundantPathEntry {
  protocol::PathID id = 0;
  bool carries = false;  // false: the path is known but never becomes write-ready
};

// What the cursors ask of the session. Called with the stream's lock held; implementations
// take the session's paths read lock, so callers must not hold it.
class RedundantPaths {
 public:
  virtual ~RedundantPaths() = default;
  // The enabled paths: path 0 carries, every other path when it is a redundant path.
  virtual std::vector<RedundantPathEntry> RedundantWritePaths() const = 0;
  // The path still exists and may send redundantly now.
  virtual bool CheckStreamRedPath(protocol::PathID path) const = 0;
};

// Completion record of the current write on one path.
struct RedSentPacket {
  protocol::PacketNumber lastSentPacketNumber = 0;      // carried the path's last piece
  protocol::PacketNumber largestAckedPacketNumber = 0;  // as last seen by the framer
  bool hasWriteDone = false;                            // the path took all of the write
};

class RedundantWrite {
 public:
  struct Counters {
    uint64_t earlyWriteDone = 0;   // a path's copy was acknowledged
    uint64_t allPthWriteDone = 0;  // no path still owed data
    uint64_t redPthBlock = 0;      // every path that still owed data was unable to send
  };
  // A piece of the current write for one path: bytes [from, from + n) of the write, to be
  // framed at stream offset frameOffset.
  struct Piece {
    protocol::ByteCount from = 0, n = 0, frameOffset = 0;
    bool completed = false;  // the write is complete now
  };

  explicit RedundantWrite(RedundantPaths& paths) : paths_(paths) {}

  // The session's enabled paths join at writeOffset; none is ready yet.
  void Init(protocol::ByteCount writeOffset);
  // A path joins and sends the current write from its first byte. False when already listed.
  bool AddPath(protocol::PathID path, protocol::ByteCount writeOffset);
  // A path leaves; what it took still counts for MostTaken.
  bool DelPath(protocol::PathID path);
  // A write starting at writeOffset was accepted.
  void StartWrite(protocol::ByteCount writeOffset);
  // Every carrying path may frame the stream (for the FIN after Close).
  void MarkCarryingReady();
  bool Ready(protocol::PathID path) const {
    return ready_[path].load(std::memory_order_acquire);
  }
  // Stream offset of the path's next STREAM frame (0 for a path without an entry).
  protocol::ByteCount FrameOffset(protocol::PathID path) const;

  // Bytes of the current write (writeLen bytes; 0: none) the path has not taken, refreshing
  // its acknowledgement record; `completed` when that completes the write.
  struct Pending {
    protocol::ByteCount rest = 0;
    bool completed = false;
  };
  Pending Refresh(protocol::PathID path, protocol::PacketNumber largestAcked,
                  protocol::ByteCount writeLen);
  // At most maxLen bytes of the write for the packet `packetNumber` on the path; none when the
  // path has nothing left to take.
  std::optional<Piece> Take(protocol::PathID path, protocol::PacketNumber packetNumber,
                            protocol::ByteCount maxLen, protocol::ByteCount writeLen);
  // The write ended and writeOffset moved: every listed path continues there with a reset
  // record; ready only when keepReady (a FIN is still due).
  void MoveTo(protocol::ByteCount writeOffset, bool keepReady);
  // The most bytes of the current write any path took, paths since removed included: the
  // receiver may see this far.
  protocol::ByteCount MostTaken() const { return mostTaken_; }

  const Counters& GetCounters() const { return counters_; }
  // Listed paths and whether each carries the writes.
  std::map<protocol::PathID, bool> Paths() const;

 private:
  struct Cursor {
    bool carries = false;
    protocol::ByteCount dataOffset = 0;   // bytes of the current write the path took
    protocol::ByteCount frameOffset = 0;  // stream offset of its next frame
    bool hasRecord = false;
    RedSentPacket record;
  };
  bool IsWriteDone(protocol::ByteCount writeLen);
  void SetReady(protocol::PathID path, bool ready) {
    ready_[path].store(ready, std::memory_order_release);
  }

  RedundantPaths& paths_;
  std::map<protocol::PathID, Cursor> cursors_;
  std::array<std::atomic<bool>, 256> ready_{};
  protocol::ByteCount mostTaken_ = 0;
  Counters counters_;
};

}  // namespace quic
