#include "mpcore/tunnel/pipe.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "base/log.h"
#include "mpcore/tunnel/task_pool.h"

namespace corvane::tunnel {
namespace {

constexpr size_t kCopyBuffer = 20480;  // five pages
constexpr size_t kPage = 4096;

// Set once either direction has ended: from then on the other direction is bounded by the idle
// time, measured afresh for every read and write, so a reply that still flows is not cut.
struct PipeEnding {
  std::atomic<bool> ended{false};
};

bool Pooled(const PipeOptions& opt) { return opt.takeBuffer && opt.giveBackBuffer; }

// `own` is this direction's buffer when the options lend none.
void UnidirectionalStream(base::net::Conn& src, base::net::Conn& dst, const char* label,
                          const PipeOptions& opt, base::Clock& clock, PipeEnding& ending,
                          std::span<uint8_t> own) {
  const bool pooled = Pooled(opt);
  base::Bytes lent;
  std::span<uint8_t> buf = own;
  if (pooled) {
    lent = opt.takeBuffer();
    buf = std::span<uint8_t>(lent.data(), lent.size());
  }
  for (;;) {
    if (ending.ended.load(std::memory_order_acquire)) {
      src.SetReadDeadline(clock.Now() + opt.idle);
    }
    auto r = src.Read(buf.data(), buf.size());
    if (!r.ok()) {
      if (!r.error().IsEOF()) LOG_DEBUG("[TCP] copy data for %s: %v", label, r.error());
      break;
    }
    if (ending.ended.load(std::memory_order_acquire)) {
      dst.SetWriteDeadline(clock.Now() + opt.idle);
    }
    if (base::Error e = dst.Write(base::ByteSpan(buf.data(), *r))) {
      LOG_DEBUG("[TCP] copy data for %s: %v", label, e);
      break;
    }
  }
  if (pooled) opt.giveBackBuffer(std::move(lent));
  if (src.CanHalfClose()) src.CloseRead();
  if (dst.CanHalfClose()) dst.CloseWrite();
  // The flag first: the other direction then renews this deadline itself after each byte.
  ending.ended.store(true, std::memory_order_release);
  dst.SetReadDeadline(clock.Now() + opt.idle);
  src.SetWriteDeadline(clock.Now() + opt.idle);
}

}  // namespace

void Pipe(base::net::Conn& origin, base::net::Conn& remote, const PipeOptions& opt) {
  base::Clock& clock = opt.clock ? *opt.clock : base::SystemClock();
  PipeEnding ending;
  // Both directions' own buffers in one block, left uninitialised and starting on a page, so
  // the allocator's headers around it lie in other pages: an idle connection keeps no page of
  // it resident.
  std::unique_ptr<uint8_t, void (*)(void*)> own(nullptr, std::free);
  std::span<uint8_t> toRemote, toOrigin;
  if (!Pooled(opt)) {
    own.reset(static_cast<uint8_t*>(std::aligned_alloc(kPage, 2 * kCopyBuffer)));
    if (own == nullptr) throw std::bad_alloc();
    toRemote = std::span<uint8_t>(own.get(), kCopyBuffer);
    toOrigin = std::span<uint8_t>(own.get() + kCopyBuffer, kCopyBuffer);
  }
  // One direction runs on the caller's task: a thread fewer per relayed connection.
  PooledTask back(ConnTasks(), [&] {
    UnidirectionalStream(remote, origin, "remote->origin", opt, clock, ending, toOrigin);
  });
  if (back.StartError()) {
    LOG_WARN("[TCP] %s <-> %s: %v", origin.RemoteAddr().String(), remote.RemoteAddr().String(),
             back.StartError());
  } else {
    UnidirectionalStream(origin, remote, "origin->remote", opt, clock, ending, toRemote);
    back.Join();
  }
  remote.Close();
  origin.Close();
}

}  // namespace corvane::tunnel
