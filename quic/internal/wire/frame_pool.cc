#include "quic/internal/wire/frame_pool.h"

#include <mutex>
#include <vector>

#include "base/spin_mutex.h"
#include "base/thread_block_cache.h"

namespace quic::wire {

namespace {

// Idle frames beyond this are released: the pool may drop idle records at any time, and
// this keeps a burst of returns from pinning memory for good.
constexpr size_t kMaxIdle = 1024;

// Frames with a buffer ready; frames whose buffer went with their data into a stream; and
// such buffers given back once read. A bare frame and a spare buffer are joined as soon as
// both are there, so at most one of the last two lists is non-empty.
struct Pool {
  base::SpinMutex mu;
  std::vector<std::unique_ptr<StreamFrame>> idle;
  std::vector<std::unique_ptr<StreamFrame>> bare;
  std::vector<base::Bytes> spare;
};

Pool& ThePool() {
  static Pool* p = new Pool;  // never destroyed: frames may be returned during exit
  return *p;
}

bool PooledCapacity(const base::Bytes& b) { return b.capacity() == protocol::PacketBufferBytes; }

}  // namespace

std::unique_ptr<StreamFrame> GetStreamFrame() {
  std::unique_ptr<StreamFrame> f;
  base::Bytes buffer;
  {
    Pool& p = ThePool();
    std::lock_guard<base::SpinMutex> lock(p.mu);
    if (!p.idle.empty()) {
      f = std::move(p.idle.back());
      p.idle.pop_back();
    } else if (!p.bare.empty()) {
      f = std::move(p.bare.back());
      p.bare.pop_back();
    } else if (!p.spare.empty()) {
      buffer = std::move(p.spare.back());
      p.spare.pop_back();
    }
  }
  if (!f) {
    f = std::make_unique<StreamFrame>();
    f->fromPool = true;
    f->Data = std::move(buffer);
  }
  if (!PooledCapacity(f->Data)) {
    f->Data = base::Bytes();
    f->Data.reserve(protocol::PacketBufferBytes);
  }
  // A taker that forgets a field must not inherit the last user's FIN or offset.
  f->Reset();
  return f;
}

void PutBack(std::unique_ptr<StreamFrame>& f) {
  if (!f || !f->fromPool) return;
  // A buffer moved away with the frame's data leaves no capacity; any other size was grown
  // or cut by the taker.
  const bool bare = f->Data.capacity() == 0;
  if (!bare && !PooledCapacity(f->Data)) return;
  Pool& p = ThePool();
  std::lock_guard<base::SpinMutex> lock(p.mu);
  if (bare && !p.spare.empty()) {
    f->Data = std::move(p.spare.back());
    p.spare.pop_back();
  } else if (bare) {
    if (p.bare.size() < kMaxIdle) p.bare.push_back(std::move(f));
    f.reset();
    return;
  }
  if (p.idle.size() >= kMaxIdle) {
    f.reset();
    return;
  }
  p.idle.push_back(std::move(f));
}

void PutBackData(base::Bytes&& data) {
  if (!PooledCapacity(data)) return;
  Pool& p = ThePool();
  std::lock_guard<base::SpinMutex> lock(p.mu);
  if (!p.bare.empty()) {
    std::unique_ptr<StreamFrame> f = std::move(p.bare.back());
    p.bare.pop_back();
    f->Data = std::move(data);
    if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(f));
    return;
  }
  if (p.spare.size() < kMaxIdle) p.spare.push_back(std::move(data));
}

namespace {

struct ReturnToPool {
  void operator()(StreamFrame* p) const {
    std::unique_ptr<StreamFrame> u(p);
    PutBack(u);
  }
};

}  // namespace

std::shared_ptr<StreamFrame> GetSharedStreamFrame() {
  return std::shared_ptr<StreamFrame>(GetStreamFrame().release(), ReturnToPool{},
                                      base::ThreadBlockAllocator<StreamFrame>{});
}

size_t FramePoolIdle() {
  Pool& p = ThePool();
  std::lock_guard<base::SpinMutex> lock(p.mu);
  return p.idle.size();
}

}  // namespace quic::wire
