#include "quic/connection.h"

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

void ConnImpl::SetCurrentRemoteAddr(const base::net::UDPAddr& addr) {
  std::unique_lock lock(mutex_);
  currentAddr_ = addr;
}

bool ConnImpl::WriteOne(base::ByteSpan datagram, const base::net::UDPAddr& to) {
  base::Error err = pconn_->SendTo(datagram, to);
  if (!err) return true;
  // The session's close writes here too, beside the path's writer task.
  std::unique_lock lock(mutex_);
  if (lastErr_ != err.Text()) {
    LOG_ERROR("Conn write err: %v", err);
    lastErr_ = err.Text();
  }
  writeErrCnt_++;
  return false;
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
    if (!WriteOne(d, to)) return written;
    ++written;
  }
  LOG_TRACE("Write %d total:%d from %v to %v", written, datagrams.size(), LocalAddr(), to);
  return written;
}

}  // namespace quic
