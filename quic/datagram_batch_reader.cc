#include "quic/datagram_batch_reader.h"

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
  return sock.RecvBatch(slots_);
}

PacketBuffer DatagramBatchReader::Take(size_t i) {
  if (slots_[i].len > slots_[i].cap) return {};
  bufs_[i].Data().resize(slots_[i].len);
  return std::move(bufs_[i]);
}

}  // namespace quic
