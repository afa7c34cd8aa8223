#include "mpcore/tunnel/pipe.h"

#include <memory>

#include "base/log.h"
#include "mpcore/tunnel/task_pool.h"

namespace corvane::tunnel {
namespace {

constexpr size_t kCopyBuffer = 20480;

void UnidirectionalStream(base::net::Conn& src, base::net::Conn& dst, const char* label,
                          const PipeOptions& opt, base::Clock& clock) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBuffer]);
  for (;;) {
    auto r = src.Read(buf.get(), kCopyBuffer);
    if (!r.ok()) {
      if (!r.error().IsEOF()) LOG_DEBUG("[TCP] copy data for %s: %v", label, r.error());
      break;
    }
    if (base::Error e = dst.Write(base::ByteSpan(buf.get(), *r))) {
      LOG_DEBUG("[TCP] copy data for %s: %v", label, e);
      break;
    }
  }
  if (src.CanHalfClose()) src.CloseRead();
  if (dst.CanHalfClose()) dst.CloseWrite();
  dst.SetReadDeadline(clock.Now() + opt.idle);
}

}  // namespace

void Pipe(base::net::Conn& origin, base::net::Conn& remote, const PipeOptions& opt) {
  base::Clock& clock = opt.clock ? *opt.clock : base::SystemClock();
  // One direction runs on the caller's task: a thread fewer per relayed connection.
  PooledTask back(ConnTasks(),
                  [&] { UnidirectionalStream(remote, origin, "remote->origin", opt, clock); });
  UnidirectionalStream(origin, remote, "origin->remote", opt, clock);
  back.Join();
  remote.Close();
  origin.Close();
}

}  // namespace corvane::tunnel
