#include "quic/datagram_batch_reader.h"

#include <thread>

#include "base/clock.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

base::Result<size_t> DatagramBatchReader::Read(base::net::UDPSocket& sock) {
  // The reader blocks in the receive itself; if the socket cannot, it waits in poll as before.
  if (!waitSet_) {
    waitSet_ = true;
    (void)sock.WaitInRecv();
  }
  for (size_t i = 0; i < kReadBatch; ++i) {
    // A buffer whose datagram was cut (or not taken) is read into again.
    if (bufs_[i].Held()) continue;
    bufs_[i] = PacketBuffer::TakeFull();
    slots_[i].data = bufs_[i].Data().data();
    slots_[i].cap = bufs_[i].Data().size();
  }
  if (!holdAtPace_) return sock.RecvBatch(slots_);
  // Real time, whatever clock the session runs on: the hold is a real sleep.
  base::Clock& clock = base::SystemClock();
  if (!holdUntil_.IsZero()) {
    const base::Duration left = holdUntil_ - clock.Now();
    if (left > base::Duration()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(left.Nanos()));
    }
  }
  auto n = sock.RecvBatch(slots_);
  holdUntil_ = n.ok() ? hold_.After(clock.Now(), *n, kReadBatch) : base::Time();
  return n;
}

PacketBuffer DatagramBatchReader::Take(size_t i) {
  if (slots_[i].len > slots_[i].cap) return {};
  bufs_[i].Data().resize(slots_[i].len);
  return std::move(bufs_[i]);
}

}  // namespace quic
