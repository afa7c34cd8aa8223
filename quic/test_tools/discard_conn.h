// Path 0's connection without a socket, for sessions that tests drive without a peer: reads
// fail, writes vanish, and each write may call back on the thread that writes.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "quic/connection.h"

namespace quic::testing {

class DiscardConn final : public Connection {
 public:
  std::function<void()> onWrite;

  base::Error Close() override { return {}; }
  base::net::UDPAddr LocalAddr() const override { return {base::net::IP::V4(127, 0, 0, 1), 1, ""}; }
  base::Result<size_t> Read(uint8_t*, size_t, base::net::UDPAddr&) override {
    return base::Error::New("no reads");
  }
  base::net::UDPAddr RemoteAddr() const override { return {base::net::IP::V4(127, 0, 0, 1), 2, ""}; }
  std::vector<base::net::UDPAddr> RemoteAddrs() const override { return {RemoteAddr()}; }
  void SetCurrentRemoteAddr(const base::net::UDPAddr&) override {}
  uint64_t SendErrStats() const override { return 0; }
  base::Result<size_t> Write(base::ByteSpan d) override {
    if (onWrite) onWrite();
    return d.size();
  }
  base::Result<size_t> WriteBatch(std::span<const base::ByteSpan> ds) override {
    for (auto d : ds) (void)Write(d);
    return ds.size();
  }
};

}  // namespace quic::testing
