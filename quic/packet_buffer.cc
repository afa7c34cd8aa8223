#include "quic/packet_buffer.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/spin_mutex.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

namespace {

// A counter written by one thread and read by any: a plain load and store, no locked
// instruction on the hot path.
class OwnerCounter {
 public:
  void Add(uint64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

struct ThreadCache;

// The shared pool, the live threads' caches (for the statistics), and the counts of threads
// that have ended or had no cache. All under one lock, taken once per batch.
struct Pool {
  base::SpinMutex mu;
  std::vector<base::Bytes> idle;
  std::vector<ThreadCache*> caches;
  uint64_t taken = 0;
  uint64_t returned = 0;
  uint64_t made = 0;
};

Pool& ThePool() {
  static Pool* p = new Pool;  // never destroyed: buffers may come back during exit
  return *p;
}

// Moves the buffers in [first, last) of `from` into the shared pool while it has room; the
// rest are freed once the lock is let go.
void GiveToPool(Pool& p, std::vector<base::Bytes>& from, size_t first, size_t last) {
  std::vector<base::Bytes> surplus;
  {
    std::lock_guard<base::SpinMutex> l(p.mu);
    const size_t room = kPacketBufferPoolMaxIdle - std::min(p.idle.size(), kPacketBufferPoolMaxIdle);
    const size_t kept = std::min(room, last - first);
    std::move(from.begin() + first, from.begin() + first + kept, std::back_inserter(p.idle));
    std::move(from.begin() + first + kept, from.begin() + last, std::back_inserter(surplus));
  }
  from.erase(from.begin() + first, from.begin() + last);
}

// Each thread keeps a few buffers of its own and meets the others on the shared pool's lock
// only once per batch: a socket reader that only takes and a loop that only gives back then
// share one lock per kPacketBufferBatch packets instead of one per packet.
struct ThreadCache {
  std::vector<base::Bytes> idle;  // the owner's only
  std::atomic<size_t> idleCount{0};
  OwnerCounter taken, returned, made;

  ThreadCache() {
    state = State::kAlive;
    idle.reserve(kPacketBufferThreadCacheMax);
    Pool& p = ThePool();
    std::lock_guard<base::SpinMutex> l(p.mu);
    p.caches.push_back(this);
  }
  // A thread that ends hands its buffers and its counts to the shared pool.
  ~ThreadCache() {
    state = State::kGone;
    Pool& p = ThePool();
    GiveToPool(p, idle, 0, idle.size());
    std::lock_guard<base::SpinMutex> l(p.mu);
    p.taken += taken.Get();
    p.returned += returned.Get();
    p.made += made.Get();
    p.caches.erase(std::find(p.caches.begin(), p.caches.end(), this));
  }

  void Refill() {
    Pool& p = ThePool();
    std::lock_guard<base::SpinMutex> l(p.mu);
    const size_t n = std::min(kPacketBufferBatch, p.idle.size());
    std::move(p.idle.end() - n, p.idle.end(), std::back_inserter(idle));
    p.idle.resize(p.idle.size() - n);
  }
  // Keeps the buffers given back last: they are the likeliest to be in this core's cache.
  void Spill() { GiveToPool(ThePool(), idle, 0, kPacketBufferBatch); }
  void Count() { idleCount.store(idle.size(), std::memory_order_relaxed); }

  enum class State { kUnused, kAlive, kGone };
  static thread_local State state;

  // Null once the thread's cache is gone: buffers released later in its exit use the
  // shared pool directly.
  static ThreadCache* Mine() {
    if (state == State::kGone) return nullptr;
    thread_local ThreadCache c;
    return &c;
  }
};

thread_local ThreadCache::State ThreadCache::state = ThreadCache::State::kUnused;

base::Bytes NewBuffer() {
  base::Bytes b;
  b.reserve(protocol::PacketBufferBytes);
  return b;
}

// Idle buffers keep the length they came back with, so a reader that wants the full length
// clears only what lies past it.
base::Bytes TakeAsItCameBack() {
  ThreadCache* c = ThreadCache::Mine();
  if (c == nullptr) {
    Pool& p = ThePool();
    std::unique_lock<base::SpinMutex> l(p.mu);
    ++p.taken;
    if (!p.idle.empty()) {
      base::Bytes b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
    ++p.made;
    l.unlock();
    return NewBuffer();
  }
  c->taken.Add(1);
  if (c->idle.empty()) c->Refill();
  if (c->idle.empty()) {
    c->made.Add(1);
    return NewBuffer();
  }
  base::Bytes b = std::move(c->idle.back());
  c->idle.pop_back();
  c->Count();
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
  ThreadCache* c = ThreadCache::Mine();
  if (c == nullptr) {
    Pool& p = ThePool();
    std::lock_guard<base::SpinMutex> l(p.mu);
    ++p.returned;
    if (p.idle.size() < kPacketBufferPoolMaxIdle) p.idle.push_back(std::move(b));
    return;
  }
  c->returned.Add(1);
  c->idle.push_back(std::move(b));
  if (c->idle.size() >= kPacketBufferThreadCacheMax) c->Spill();
  c->Count();
}

PacketBufferPoolStats GetPacketBufferPoolStats() {
  // The caller's own cache goes back first, so what a single thread gave back is seen
  // against the shared pool's bound.
  if (ThreadCache* c = ThreadCache::Mine()) {
    GiveToPool(ThePool(), c->idle, 0, c->idle.size());
    c->Count();
  }
  Pool& p = ThePool();
  std::lock_guard<base::SpinMutex> l(p.mu);
  PacketBufferPoolStats s;
  s.taken = p.taken;
  s.returned = p.returned;
  s.made = p.made;
  s.idle = p.idle.size();
  for (const ThreadCache* c : p.caches) {
    s.taken += c->taken.Get();
    s.returned += c->returned.Get();
    s.made += c->made.Get();
    s.idle += c->idleCount.load(std::memory_order_relaxed);
  }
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
