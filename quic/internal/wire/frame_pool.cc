#include "quic/internal/wire/frame_pool.h"

#include <mutex>
#include <vector>

namespace quic::wire {

namespace {

// Idle frames beyond this are released: the pool may drop idle records at any time, and
// this keeps a burst of returns from pinning memory for good.
constexpr size_t kMaxIdle = 1024;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<StreamFrame>> idle;
};

Pool& ThePool() {
  static Pool* p = new Pool;  // never destroyed: frames may be returned during exit
  return *p;
}

}  // namespace

std::unique_ptr<StreamFrame> GetStreamFrame() {
  std::unique_ptr<StreamFrame> f;
  {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      f = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!f) {
    f = std::make_unique<StreamFrame>();
    f->Data.reserve(protocol::PacketBufferBytes);
    f->fromPool = true;
  }
  // A taker that forgets a field must not inherit the last user's FIN or offset.
  f->Reset();
  return f;
}

void PutBack(std::unique_ptr<StreamFrame>& f) {
  if (!f || !f->fromPool || f->Data.capacity() != protocol::PacketBufferBytes) return;
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.idle.size() >= kMaxIdle) {
    f.reset();
    return;
  }
  p.idle.push_back(std::move(f));
}

size_t FramePoolIdle() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.idle.size();
}

}  // namespace quic::wire
