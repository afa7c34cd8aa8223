// InboundConn: the gateway side of one stream or datagram flow a client opened. On a stream it
// reads the stream header before anything else; it counts the bytes both ways.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/net/conn.h"
#include "mpcore/proxy/stream_header.h"

namespace corvane::proxy {

class InboundConn final : public base::net::ForwardingConn {
 public:
  InboundConn(std::unique_ptr<base::net::Conn> inner, int connType, uint32_t connID,
              uint64_t sessionID);

  // Reads the stream header (once); "parse header failed: %v" on a failure, also logged.
  base::Error ParseHeader();
  // On a stream whose header has not been read yet, reads it first.
  base::Result<size_t> Read(uint8_t* p, size_t n) override;
  base::Error Write(base::ByteSpan b) override;

  bool HeaderParsed() const { return headerParsed_; }
  uint8_t Command() const { return header_.command; }
  const base::net::UDPAddr& Target() const { return header_.target; }
  int ConnType() const { return connType_; }
  uint32_t ConnID() const { return connID_; }
  uint64_t SessionID() const { return sessionID_; }
  // From the client's session record (Session), before the conn is handled.
  void SetSessionOptions(bool ppv2, bool toa, base::net::UDPAddr realAddr) {
    ppv2_ = ppv2;
    toa_ = toa;
    realAddr_ = std::move(realAddr);
  }
  bool PPv2() const { return ppv2_; }
  bool TOA() const { return toa_; }
  const base::net::UDPAddr& RealAddr() const { return realAddr_; }
  uint64_t GetTotalRxBytes() const { return recv_.load(std::memory_order_relaxed); }
  uint64_t GetTotalTxBytes() const { return sent_.load(std::memory_order_relaxed); }

 private:
  const int connType_;
  const uint32_t connID_;
  const uint64_t sessionID_;
  bool headerParsed_ = false;
  bool ppv2_ = false;
  bool toa_ = false;
  base::net::UDPAddr realAddr_;
  StreamHeader header_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> recv_{0};
};

}  // namespace corvane::proxy
