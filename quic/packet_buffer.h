// Every datagram the QUIC layer reads or writes lives in a 1452-byte buffer from one
// process-wide pool, so the receive and send paths allocate nothing per packet once warm.
//
// PacketBuffer is the owning handle: move-only, and its destructor gives the bytes back, so a
// packet dropped on any path (a full queue, a stopped writer, an error) returns its buffer
// without the dropper having to remember. The pool keeps a bounded number of idle buffers and
// lets the rest go. Safe for concurrent use; a PacketBuffer itself belongs to one task at a time.
//
// Each thread keeps a small cache in front of the shared pool and moves buffers to and from it
// in batches, so a thread that takes (a socket reader, the packer) and one that gives back (the
// loop, a path writer) meet on the shared lock once per batch rather than once per packet. A
// thread's cache goes back to the shared pool when the thread ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace quic {

// Idle buffers the shared pool keeps at most; more returned than this are freed.
inline constexpr size_t kPacketBufferPoolMaxIdle = 4096;
// Buffers moved between a thread's cache and the shared pool at a time.
inline constexpr size_t kPacketBufferBatch = 32;
// A thread's cache holds fewer than this; reaching it sends a batch to the shared pool.
inline constexpr size_t kPacketBufferThreadCacheMax = 2 * kPacketBufferBatch;

// An empty buffer (length 0) with capacity PacketBufferBytes.
base::Bytes TakePacketBuffer();
// A buffer of length PacketBufferBytes, to be read into. Only the bytes past its previous
// length are cleared: the rest hold an earlier packet's bytes, so the reader must cut the
// buffer to what it read before anyone looks at it.
base::Bytes TakeFullPacketBuffer();
// Gives a buffer back; it must have the pool's capacity (an internal error stops the process).
void PutPacketBuffer(base::Bytes&& b);

// Counts over every thread, live or ended: a buffer is taken or returned when a caller takes
// or gives it back, whichever cache it passes through; moves between caches and the shared
// pool count as neither. Idle buffers are those in the shared pool plus those in the live
// threads' caches, so at most kPacketBufferPoolMaxIdle plus kPacketBufferThreadCacheMax - 1 per
// live thread. Taking the statistics first empties the calling thread's cache into the shared
// pool. Exact when no other thread is using the pool at the time.
struct PacketBufferPoolStats {
  uint64_t taken = 0;     // buffers handed out
  uint64_t returned = 0;  // buffers given back
  uint64_t made = 0;      // buffers allocated because none was idle
  size_t idle = 0;
  // Handed out and not yet back.
  int64_t Outstanding() const { return static_cast<int64_t>(taken - returned); }
};
PacketBufferPoolStats GetPacketBufferPoolStats();

// A pool buffer with the reference count of a packet on its way to a socket.
class PacketBuffer {
 public:
  // Holds nothing.
  PacketBuffer() = default;
  // A buffer from the pool: empty, count 1.
  static PacketBuffer Take();
  // The same at full length, as TakeFullPacketBuffer gives it.
  static PacketBuffer TakeFull();
  // Takes over a buffer that came from the pool (for example one the packer filled), count 1.
  static PacketBuffer Adopt(base::Bytes&& poolBuffer);

  PacketBuffer(PacketBuffer&& o) noexcept;
  PacketBuffer& operator=(PacketBuffer&& o) noexcept;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer();

  bool Held() const { return held_; }
  base::Bytes& Data() { return data_; }
  const base::Bytes& Data() const { return data_; }
  size_t Len() const { return data_.size(); }
  int64_t RefCount() const { return refCount_; }

  // Drops the last reference and gives the bytes back. A count that was not 1 is an internal
  // error and stops the process.
  void Release();
  void Split() { ++refCount_; }
  void Decrement();
  // Gives the bytes back once the count has reached 0.
  void MaybeRelease();

 private:
  void GiveBack();

  base::Bytes data_;
  int64_t refCount_ = 0;
  bool held_ = false;
};

}  // namespace quic
