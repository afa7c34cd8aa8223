/*
 * Tracks how far each path has got through the current write and decides when the write as a whole
 * is finished. StartWrite rewinds the carrying paths and marks them ready, Refresh and Take then
 * work on one path at a time, and MoveTo puts every cursor at the next write's offset. Refresh and
 * Take both test completion through IsWriteDone, but only for a path that holds a full copy.
 */
#include "quic/redundant_write.h"

#include <algorithm>

#include "base/log.h"

namespace quic {

using protocol::ByteCount;
using protocol::PathID;

void RedundantWrite::Init(ByteCount writeOffset) {
  for (const RedundantPathEntry& e : paths_.RedundantWritePaths()) {
    Cursor& c = cursors_[e.id];
    c.carries = e.carries;
    c.frameOffset = writeOffset;
  }
}

bool RedundantWrite::AddPath(PathID path, ByteCount writeOffset) {
  if (cursors_.count(path) != 0) return false;
  Cursor& c = cursors_[path];
  c.carries = true;
  c.frameOffset = writeOffset;
  // Without a record IsWriteDone would skip this path and could finish the write before it took a
  // byte.
  c.hasRecord = true;
  SetReady(path, true);
  return true;
}

bool RedundantWrite::DelPath(PathID path) {
  if (cursors_.erase(path) == 0) return false;
  SetReady(path, false);
  return true;
}

void RedundantWrite::StartWrite(ByteCount writeOffset) {
  mostTaken_ = 0;
  for (auto& [id, c] : cursors_) {
    c.dataOffset = 0;
    if (!c.carries) continue;
    c.frameOffset = writeOffset;
    c.hasRecord = true;
    c.record = RedSentPacket{};
    SetReady(id, true);
  }
}

void RedundantWrite::MarkCarryingReady() {
  for (auto& [id, c] : cursors_) {
    if (c.carries) SetReady(id, true);
  }
}

ByteCount RedundantWrite::FrameOffset(PathID path) const {
  auto it = cursors_.find(path);
  return it == cursors_.end() ? 0 : it->second.frameOffset;
}

RedundantWrite::Pending RedundantWrite::Refresh(PathID path, protocol::PacketNumber largestAcked,
                                                ByteCount writeLen) {
  auto it = cursors_.find(path);
  // A path that does not carry the writes has nothing to frame: its offsets are not the
  // stream's.
  if (writeLen == 0 || it == cursors_.end() || !it->second.carries) return {};
  Cursor& c = it->second;
  // A path with bytes left returns before its record is touched: the acknowledgement matters only
  // once its full copy is out.
  if (c.dataOffset < writeLen) return {writeLen - c.dataOffset, false};
  if (!c.hasRecord) {
    c.hasRecord = true;
    c.record = RedSentPacket{};
  }
  c.record.largestAckedPacketNumber = largestAcked;
  return {0, IsWriteDone(writeLen)};
}

std::optional<RedundantWrite::Piece> RedundantWrite::Take(PathID path,
                                                          protocol::PacketNumber packetNumber,
                                                          ByteCount maxLen, ByteCount writeLen) {
  auto it = cursors_.find(path);
  const ByteCount taken = it == cursors_.end() ? 0 : it->second.dataOffset;
  if (taken >= writeLen || it == cursors_.end() || !it->second.carries) {
    LOG_ERROR("pthID %v dataOffset %d >= dataForWriting %v, maxBytes %v", path, taken, writeLen,
              maxLen);
    return std::nullopt;
  }
  Cursor& c = it->second;
  const ByteCount rest = writeLen - taken;
  Piece p;
  p.from = taken;
  p.frameOffset = c.frameOffset;
  // With a 3000-byte write, 2000 taken and maxLen 1400, n is 1000, the whole rest, so this packet
  // is recorded as the path's last.
  p.n = std::min(maxLen, rest);
  const bool all = p.n == rest;
  if (all) {
    const protocol::PacketNumber acked = c.hasRecord ? c.record.largestAckedPacketNumber : 0;
    c.hasRecord = true;
    c.record = RedSentPacket{packetNumber, acked, true};
  }
  c.dataOffset += p.n;
  c.frameOffset += p.n;
  mostTaken_ = std::max(mostTaken_, c.dataOffset);
  // Tested after dataOffset has moved, or this path could still count as owing data.
  if (all) p.completed = IsWriteDone(writeLen);
  return p;
}

// Say path 1 took all 3000 bytes, the last in packet 10, and path 3 took 1500. If path 1's record
// shows 10 acknowledged, the write is done at once; at 9, path 3 is pending and
// CheckStreamRedPath(3) decides.
bool RedundantWrite::IsWriteDone(ByteCount writeLen) {
  std::vector<PathID> pending;
  for (const auto& [id, c] : cursors_) {
    if (!c.hasRecord || !Ready(id)) continue;
    if (c.dataOffset >= writeLen) {
      if (c.record.largestAckedPacketNumber >= c.record.lastSentPacketNumber) {
        ++counters_.earlyWriteDone;
        return true;
      }
      continue;  // its copy is complete, not yet acknowledged: not waited for
    }
    if (id != 0) pending.push_back(id);
  }
  if (pending.empty()) {
    ++counters_.allPthWriteDone;
    return true;
  }
  // One pending path that can still send keeps the write open.
  for (PathID id : pending) {
    if (paths_.CheckStreamRedPath(id)) return false;
  }
  ++counters_.redPthBlock;
  return true;
}

void RedundantWrite::MoveTo(ByteCount writeOffset, bool keepReady) {
  mostTaken_ = 0;
  for (auto& [id, c] : cursors_) {
    c.frameOffset = writeOffset;
    c.dataOffset = 0;
    // Clearing the record keeps the finished write's packet numbers from counting towards the next
    // one.
    c.hasRecord = false;
    c.record = RedSentPacket{};
    SetReady(id, keepReady && c.carries);
  }
}

std::map<PathID, bool> RedundantWrite::Paths() const {
  std::map<PathID, bool> out;
  for (const auto& [id, c] : cursors_) out[id] = c.carries;
  return out;
}

}  // namespace quic
