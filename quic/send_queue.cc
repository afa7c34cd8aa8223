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
  pending_.fetch_add(1, std::memory_order_acq_rel);
  if (!queue_.TrySend(std::move(packet))) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    if (!queue_.IsClosed()) blockCount_.fetch_add(1, std::memory_order_relaxed);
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

void SendQueue::Count(const PacketWriter::Tally& tally) {
  // Failed writes are not on the wire, so only the written datagrams are counted.
  totalTxBytes_.fetch_add(tally.bytes + tally.datagrams * protocol::DatagramHeaderOverhead,
                          std::memory_order_relaxed);
}

bool SendQueue::WriteIfIdle() {
  if (gathered_.size() > kWriteOnLoopMax || !running_.load(std::memory_order_acquire) ||
      disabled_.load(std::memory_order_relaxed) || queue_.IsClosed() ||
      pending_.load(std::memory_order_acquire) != 0) {
    return false;
  }
  std::unique_lock<base::SpinMutex> l(writeMu_, std::try_to_lock);
  // Nothing handed over may be written after what comes later; the writer holds the lock
  // while it writes, and counts its batch as pending until then.
  if (!l.owns_lock() || pending_.load(std::memory_order_acquire) != 0 || loopWriteErr_ ||
      queue_.IsClosed()) {
    return false;
  }
  base::ByteSpan spans[kWriteOnLoopMax];
  size_t n = 0;
  for (OutgoingPacket& packet : gathered_) {
    if (SealOrLog(packet)) spans[n++] = *packet.WireBytes();
  }
  PacketWriter::Tally tally;
  base::Error err = conn_.WriteDatagrams(std::span<const base::ByteSpan>(spans, n), tally);
  Count(tally);
  gathered_.clear();
  if (err) {
    // The writer ends with it, as it would had it written these.
    loopWriteErr_ = err;
    l.unlock();
    queue_.Close();
  }
  return true;
}

void SendQueue::HandOver() {
  if (gathered_.empty()) return;
  if (WriteIfIdle()) return;
  const size_t offered = gathered_.size();
  pending_.fetch_add(offered, std::memory_order_acq_rel);
  queue_.TrySendAll(gathered_);
  // What did not fit is dropped as a single send would drop it.
  if (!gathered_.empty()) {
    pending_.fetch_sub(gathered_.size(), std::memory_order_acq_rel);
    if (!queue_.IsClosed()) blockCount_.fetch_add(gathered_.size(), std::memory_order_relaxed);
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
  running_.store(true, std::memory_order_release);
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
      {
        std::lock_guard<base::SpinMutex> l(writeMu_);
        err = conn_.WriteDatagrams(spans, tally);
      }
      Count(tally);
      spans.clear();
    }
    pending_.fetch_sub(batch.size(), std::memory_order_acq_rel);
    batch.clear();
    available_.TrySend(true);
    if (err) break;
  }
  running_.store(false, std::memory_order_release);
  queue_.Close();
  while (queue_.TryRecv()) {
  }
  if (!err) {
    std::lock_guard<base::SpinMutex> l(writeMu_);
    err = loopWriteErr_;
  }
  runStopped_.Close();
  return err;
}

void SendQueue::Close() {
  queue_.Close();
  runStopped_.Wait();
  // A write the loop began before the close ends before the connection may go.
  std::lock_guard<base::SpinMutex> l(writeMu_);
}

}  // namespace quic
