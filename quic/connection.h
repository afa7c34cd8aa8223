// A path's connection: one local socket and the remote address(es) of the path. Writes go to
// the current remote address, which the event loop moves when the peer migrates while the
// path's send-queue task writes; hence the reader-writer lock. Write failures are counted and
// logged once per distinct text, never returned: the path's loss recovery sees them as loss.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/ip.h"
#include "base/net/udp_socket.h"
#include "quic/packet_writer.h"

namespace quic {

class Connection : public PacketWriter {
 public:
  virtual base::Error Close() = 0;
  virtual base::net::UDPAddr LocalAddr() const = 0;
  virtual base::Result<size_t> Read(uint8_t* p, size_t n, base::net::UDPAddr& from) = 0;
  virtual base::net::UDPAddr RemoteAddr() const = 0;
  virtual std::vector<base::net::UDPAddr> RemoteAddrs() const = 0;
  virtual void SetCurrentRemoteAddr(const base::net::UDPAddr& addr) = 0;
  // As Write for each datagram in turn; the count written.
  virtual base::Result<size_t> WriteBatch(std::span<const base::ByteSpan> datagrams) = 0;
};

class ConnImpl final : public Connection {
 public:
  // `addrs` must not be empty; the first is written to until moved.
  ConnImpl(std::shared_ptr<base::net::UDPSocket> pconn, std::vector<base::net::UDPAddr> addrs);

  base::Error Close() override;
  base::net::UDPAddr LocalAddr() const override { return pconn_->LocalAddr(); }
  base::Result<size_t> Read(uint8_t* p, size_t n, base::net::UDPAddr& from) override {
    return pconn_->RecvFrom(p, n, from);
  }
  base::net::UDPAddr RemoteAddr() const override;
  std::vector<base::net::UDPAddr> RemoteAddrs() const override;
  uint64_t SendErrStats() const override;
  void SetCurrentRemoteAddr(const base::net::UDPAddr& addr) override;
  base::Result<size_t> Write(base::ByteSpan datagram) override;
  base::Result<size_t> WriteBatch(std::span<const base::ByteSpan> datagrams) override;
  base::Error WriteDatagrams(std::span<const base::ByteSpan> datagrams, Tally& tally) override;

  const std::shared_ptr<base::net::UDPSocket>& Pconn() const { return pconn_; }

 private:
  bool WriteOne(base::ByteSpan datagram, const base::net::UDPAddr& to);
  void NoteWriteError(const base::Error& err);

  std::shared_ptr<base::net::UDPSocket> pconn_;
  mutable std::shared_mutex mutex_;
  std::vector<base::net::UDPAddr> addrs_;
  base::net::UDPAddr currentAddr_;
  uint64_t writeErrCnt_ = 0;
  std::string lastErr_;  // under mutex_
};

}  // namespace quic
