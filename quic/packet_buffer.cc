#include "quic/packet_buffer.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

namespace {

struct Pool {
  std::mutex mu;
  std::vector<base::Bytes> idle;
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> returned{0};
  std::atomic<uint64_t> made{0};
};

Pool& ThePool() {
  static Pool* p = new Pool;  // never destroyed: buffers may come back during exit
  return *p;
}

}  // namespace

namespace {

// Idle buffers keep the length they came back with, so a reader that wants the full length
// clears only what lies past it.
base::Bytes TakeAsItCameBack() {
  Pool& p = ThePool();
  p.taken.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.idle.empty()) {
      base::Bytes b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
  }
  p.made.fetch_add(1, std::memory_order_relaxed);
  base::Bytes b;
  b.reserve(protocol::PacketBufferBytes);
  return b;
}

}  // namespace

base::Bytes TakePacketBuffer() {
  base::Bytes b = TakeAsItCameBack();
  b.clear();
  return b;
}

base::Bytes TakeFullPacketBuffer() {
  base::Bytes b = TakeAsItCameBack();
  b.resize(protocol::PacketBufferBytes);
  return b;
}

void PutPacketBuffer(base::Bytes&& b) {
  if (b.capacity() != protocol::PacketBufferBytes) {
    LOG_PANIC("putPacketBuffer called with packet of wrong size!");
  }
  Pool& p = ThePool();
  p.returned.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> l(p.mu);
  if (p.idle.size() < kPacketBufferPoolMaxIdle) p.idle.push_back(std::move(b));
}

PacketBufferPoolStats GetPacketBufferPoolStats() {
  Pool& p = ThePool();
  PacketBufferPoolStats s;
  s.taken = p.taken.load(std::memory_order_relaxed);
  s.returned = p.returned.load(std::memory_order_relaxed);
  s.made = p.made.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> l(p.mu);
  s.idle = p.idle.size();
  return s;
}

PacketBuffer PacketBuffer::Take() { return Adopt(TakePacketBuffer()); }
PacketBuffer PacketBuffer::TakeFull() { return Adopt(TakeFullPacketBuffer()); }

PacketBuffer PacketBuffer::Adopt(base::Bytes&& poolBuffer) {
  PacketBuffer b;
  b.data_ = std::move(poolBuffer);
  b.refCount_ = 1;
  b.held_ = true;
  return b;
}

PacketBuffer::PacketBuffer(PacketBuffer&& o) noexcept
    : data_(std::move(o.data_)), refCount_(o.refCount_), held_(std::exchange(o.held_, false)) {
  o.refCount_ = 0;
}

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& o) noexcept {
  if (this != &o) {
    GiveBack();
    data_ = std::move(o.data_);
    refCount_ = std::exchange(o.refCount_, 0);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

PacketBuffer::~PacketBuffer() { GiveBack(); }

void PacketBuffer::GiveBack() {
  if (!held_) return;
  held_ = false;
  PutPacketBuffer(std::move(data_));
  data_ = base::Bytes();
}

void PacketBuffer::Release() {
  const int64_t before = refCount_--;
  if (refCount_ < 0) LOG_PANIC("negative packetBuffer refCount");
  if (before != 1) LOG_PANIC("packetBuffer refCount not zero");
  GiveBack();
}

void PacketBuffer::Decrement() {
  if (--refCount_ < 0) LOG_PANIC("negative packetBuffer refCount");
}

void PacketBuffer::MaybeRelease() {
  if (refCount_ == 0) GiveBack();
}

}  // namespace quic
