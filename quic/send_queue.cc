#include "quic/send_queue.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace quic {

SendQueue::SendQueue(PacketWriter& conn, std::atomic<uint64_t>& totalTxBytes)
    : conn_(conn), totalTxBytes_(totalTxBytes) {}

void SendQueue::Send(protocol::ConnectionID, protocol::PathID, OutgoingPacket packet) {
  if (!SealIfBehind(packet)) return;
  if (burst_) {
    gathered_.push_back(std::move(packet));
    if (gathered_.size() >= kSendBurstBatch) HandOver();
    return;
  }
  // A closed queue means the writer has stopped or is draining after Close: the packet is
  // dropped, but that is not a full queue.
  if (!queue_.TrySend(std::move(packet)) && !queue_.IsClosed()) {
    blockCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

// False when the packet cannot be sealed: it is never sent, lost as a dropped datagram would
// be, and resent from the record.
bool SealOrLog(OutgoingPacket& packet) {
  base::Error err = packet.Seal();
  if (err) LOG_ERROR("send queue: packet not sealed: %v", err);
  return !err;
}

}  // namespace

bool SendQueue::SealIfBehind(OutgoingPacket& packet) {
  // A full queue drops the packet: no seal for it.
  if (packet.Sealed() || queue_.Size() < kSealOnLoopBacklog || WouldBlock()) return true;
  return SealOrLog(packet);
}

void SendQueue::EndBurst() {
  burst_ = false;
  HandOver();
}

void SendQueue::HandOver() {
  if (gathered_.empty()) return;
  queue_.TrySendAll(gathered_);
  // What did not fit is dropped as a single send would drop it.
  if (!gathered_.empty() && !queue_.IsClosed()) {
    blockCount_.fetch_add(gathered_.size(), std::memory_order_relaxed);
  }
  gathered_.clear();
}

base::Error SendQueue::Run() {
  base::Error err;
  // One wake takes everything queued by then and writes it as one batch: the loop packs in
  // bursts, and a wake per packet costs more than the write.
  std::vector<OutgoingPacket> batch;
  std::vector<base::ByteSpan> spans;
  batch.reserve(kSendBatch);
  spans.reserve(kSendBatch);
  // A closed queue still hands out what it holds, so Close drains before the loop ends.
  while (std::optional<OutgoingPacket> p = queue_.Recv()) {
    batch.push_back(std::move(*p));
    while (batch.size() < kSendBatch) {
      std::optional<OutgoingPacket> more = queue_.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (!disabled_.load(std::memory_order_relaxed)) {
      for (OutgoingPacket& packet : batch) {
        if (SealOrLog(packet)) spans.push_back(*packet.WireBytes());
      }
      PacketWriter::Tally tally;
      err = conn_.WriteDatagrams(spans, tally);
      // Failed writes are not on the wire, so only the written datagrams are counted.
      totalTxBytes_.fetch_add(tally.bytes + tally.datagrams * protocol::DatagramHeaderOverhead,
                              std::memory_order_relaxed);
      spans.clear();
    }
    batch.clear();
    available_.TrySend(true);
    if (err) break;
  }
  queue_.Close();
  while (queue_.TryRecv()) {
  }
  runStopped_.Close();
  return err;
}

void SendQueue::Close() {
  queue_.Close();
  runStopped_.Wait();
}

}  // namespace quic
