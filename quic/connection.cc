/*
 * Sends a path's datagrams to its current remote address and counts failed sends. The write
 * methods copy the address under the shared lock and release it before sending, so an address
 * change takes effect with the next call, not within a batch. Failures go through NoteWriteError,
 * which takes the same lock exclusively and so must not be called with it held.
 */
#include "quic/connection.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"

namespace quic {

ConnImpl::ConnImpl(std::shared_ptr<base::net::UDPSocket> pconn,
                   std::vector<base::net::UDPAddr> addrs)
    : pconn_(std::move(pconn)), addrs_(std::move(addrs)) {
  if (!addrs_.empty()) currentAddr_ = addrs_.front();
}

base::Error ConnImpl::Close() {
  LOG_INFO("Closing connection");
  return pconn_->Close();
}

base::net::UDPAddr ConnImpl::RemoteAddr() const {
  std::shared_lock lock(mutex_);
  return currentAddr_;
}

std::vector<base::net::UDPAddr> ConnImpl::RemoteAddrs() const {
  std::shared_lock lock(mutex_);
  return addrs_;
}

uint64_t ConnImpl::SendErrStats() const {
  std::shared_lock lock(mutex_);
  return writeErrCnt_;
}

// Leaves addrs_ alone, so RemoteAddrs still returns the constructor's list.
void ConnImpl::SetCurrentRemoteAddr(const base::net::UDPAddr& addr) {
  std::unique_lock lock(mutex_);
  currentAddr_ = addr;
}

bool ConnImpl::WriteOne(base::ByteSpan datagram, const base::net::UDPAddr& to) {
  base::Error err = pconn_->SendTo(datagram, to);
  if (!err) return true;
  NoteWriteError(err);
  return false;
}

void ConnImpl::NoteWriteError(const base::Error& err) {
  // The session's close writes here too, beside the path's writer task.
  std::unique_lock lock(mutex_);
  // Only the last text is remembered, and a successful write does not clear it: errors A, A, B, A
  // log three times and count four.
  if (lastErr_ != err.Text()) {
    LOG_ERROR("Conn write err: %v", err);
    lastErr_ = err.Text();
  }
  writeErrCnt_++;
}

base::Error ConnImpl::WriteDatagrams(std::span<const base::ByteSpan> datagrams, Tally& tally) {
  const base::net::UDPAddr to = RemoteAddr();
  size_t i = 0;
  while (i < datagrams.size()) {
    // If two of five datagrams go out and the next call fails, the third is skipped and the last
    // two are still tried.
    base::Result<size_t> n = pconn_->SendBatch(datagrams.subspan(i), to);
    if (!n.ok()) {
      // The first of the rest failed: counted and skipped, as a single write would be.
      NoteWriteError(n.error());
      ++i;
      continue;
    }
    for (size_t k = i; k < i + *n; ++k) tally.bytes += datagrams[k].size();
    tally.datagrams += *n;
    // A count of 0 still advances by one, so the loop ends.
    i += std::max<size_t>(*n, 1);
  }
  LOG_TRACE("Write %d total:%d from %v to %v", tally.datagrams, datagrams.size(), LocalAddr(), to);
  return {};
}

base::Result<size_t> ConnImpl::Write(base::ByteSpan datagram) {
  base::net::UDPAddr to = RemoteAddr();
  if (!WriteOne(datagram, to)) return size_t{0};
  LOG_TRACE("Write %d total:%d from %v to %v", datagram.size(), datagram.size(), LocalAddr(), to);
  return datagram.size();
}

base::Result<size_t> ConnImpl::WriteBatch(std::span<const base::ByteSpan> datagrams) {
  base::net::UDPAddr to = RemoteAddr();
  size_t written = 0;
  for (base::ByteSpan d : datagrams) {
    // Unlike WriteDatagrams, this stops at the first failure and returns how many were sent before
    // it.
    if (!WriteOne(d, to)) return written;
    ++written;
  }
  LOG_TRACE("Write %d total:%d from %v to %v", written, datagrams.size(), LocalAddr(), to);
  return written;
}

}  // namespace quic
