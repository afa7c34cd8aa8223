#include "mpcore/tunnel/pipe.h"

#include <atomic>
#include <memory>

#include "base/log.h"
#include "mpcore/tunnel/task_pool.h"

namespace corvane::tunnel {
namespace {

constexpr size_t kCopyBuffer = 20480;

// Set once either direction has ended: from then on the other direction is bounded by the idle
// time, measured afresh for every read and write, so a reply that still flows is not cut.
struct PipeEnding {
  std::atomic<bool> ended{false};
};

void UnidirectionalStream(base::net::Conn& src, base::net::Conn& dst, const char* label,
                          const PipeOptions& opt, base::Clock& clock, PipeEnding& ending) {
  const bool pooled = opt.takeBuffer && opt.giveBackBuffer;
  // An own buffer is left uninitialised: an idle connection keeps no page of it resident.
  std::unique_ptr<uint8_t[]> own;
  base::Bytes lent;
  std::span<uint8_t> buf;
  if (pooled) {
    lent = opt.takeBuffer();
    buf = std::span<uint8_t>(lent.data(), lent.size());
  } else {
    own.reset(new uint8_t[kCopyBuffer]);
    buf = std::span<uint8_t>(own.get(), kCopyBuffer);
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
  // One direction runs on the caller's task: a thread fewer per relayed connection.
  PooledTask back(ConnTasks(), [&] {
    UnidirectionalStream(remote, origin, "remote->origin", opt, clock, ending);
  });
  if (back.StartError()) {
    LOG_WARN("[TCP] %s <-> %s: %v", origin.RemoteAddr().String(), remote.RemoteAddr().String(),
             back.StartError());
  } else {
    UnidirectionalStream(origin, remote, "origin->remote", opt, clock, ending);
    back.Join();
  }
  remote.Close();
  origin.Close();
}

}  // namespace corvane::tunnel
