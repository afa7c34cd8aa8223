// The framed-UDP packet connection (`PacketConn`, and with a sign `PacketEncryptConn`): a stream or
// datagram flow turned into a packet connection.
//
// On a stream, frames gather in a send buffer written in batches: at MaxDist frames (>=), at
// MaxSndBuffer bytes (>=), or when more than Timeout has passed since the last write (>); a watch
// task writes out frames left waiting more than twice Timeout. On a datagram flow every WriteTo
// is one message of one frame. Readers parse field by field from a stream, or one message from
// a datagram flow, refuse blocked source addresses and offer port-53 payloads to the DNS sniffer.
//
// A failed write does not keep its frames. On a datagram flow the
// frame is dropped and counted (DroppedFrames); on a stream the connection is marked failed and
// closed, since a partial write cannot be resent without corrupting the framing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/latch.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "mpcore/proxy/udp_frame.h"

namespace corvane::proxy {

// The process-wide UDP batching limits: 1 frame, 0 bytes, 0 at process start (every frame is
// written at once); SetPacketConnConfig installs the configured ones (defaults 8, 9000, 10 ms).
struct UdpBatchConfig {
  int maxDist = 1;
  int maxSndBuffer = 0;
  base::Duration timeout;
};
void SetPacketConnConfig(const UdpBatchConfig& c);
UdpBatchConfig PacketConnConfig();

// What the DNS sniffer found in a port-53 payload.
struct DnsSniffData {
  std::string Domain;
  std::vector<base::net::IP> IPs;
};
// Turns the DNS sniff switch on and installs the queue (the T2 lists make it, room 100).
void RegisterDNSSniffDataChan(std::shared_ptr<base::Chan<DnsSniffData>> ch);
// Tests only: switches sniffing off again.
void ResetDNSSniffForTest();
// Offers one payload to the sniffer and posts what it finds without waiting.
void SniffDNSPayload(base::ByteSpan payload);

class FramedPacketConn final : public base::net::PacketConn {
 public:
  // `inner` is an OutboundConn on the client, an InboundConn on the gateway. `connType` is
  // kConnTypeStream or kConnTypeDatagram. With a sign every address is obfuscated with
  // EncryptIPv4 (IPv4 only). `defaultTarget` is Write's destination.
  FramedPacketConn(std::unique_ptr<base::net::Conn> inner, int connType, base::Clock& clock,
                   std::optional<base::Bytes> sign = std::nullopt,
                   base::net::UDPAddr defaultTarget = {});
  ~FramedPacketConn() override;

  // One datagram to `to`: accepted (nil error) once framed. A destination without an IP, a
  // payload above 65514 bytes, an IPv6 destination with a sign ("invalid ipv4 address"), a
  // failed write or a failed connection give an error and nothing is kept.
  base::Error WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) override;
  // One datagram: payload at the front of p (cut to n bytes), its source in `from`.
  base::Result<size_t> ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) override;
  // As ReadFrom, into a new buffer of the payload's length, without the blocked-address test
  // or sniffing.
  base::Result<base::Bytes> ReadPacket(base::net::UDPAddr& from);
  base::Error Write(base::ByteSpan b) { return WriteTo(b, defaultTarget_); }

  // Ends the watch task, then closes the inner connection; buffered frames are not written.
  base::Error Close() override;
  base::net::UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::net::UDPAddr RemoteAddr() const { return inner_->RemoteAddr(); }
  void SetReadDeadline(base::Time t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { inner_->SetWriteDeadline(t); }

  // One pass of the watch task (tests drive it directly); false when its write failed.
  bool WatchPass();
  bool WatchStarted() const { return watchStarted_.load(); }
  uint64_t DroppedFrames() const { return dropped_.load(); }
  bool Failed() const;
  size_t Buffered() const;
  base::net::Conn& Inner() { return *inner_; }

 private:
  base::Error FlushLocked();
  base::Result<size_t> ReadOne(uint8_t* p, size_t n, base::net::UDPAddr& from, bool checks,
                               base::Bytes* fresh);
  void RunWatch(base::Duration period);

  std::unique_ptr<base::net::Conn> inner_;
  const int connType_;
  base::Clock& clock_;
  std::optional<base::Bytes> sign_;
  base::net::UDPAddr defaultTarget_;

  mutable std::mutex mu_;  // guards the four below and every write on inner_
  base::Time lastSentTime_;
  int currCount_ = 0;
  base::Bytes sndBuffer_;
  base::Error failed_;

  std::once_flag watchOnce_;
  std::atomic<bool> watchStarted_{false};
  base::Latch closed_;
  base::Task watch_;
  std::atomic<uint64_t> dropped_{0};
  base::Bytes msgBuf_;  // the reader's message buffer when the caller's is short
};

// The constructors over a client stream or flow: the OutboundConn with command 3 and the
// target (obfuscated for DialEncryptPacket, which refuses IPv6 with "invalid ipv4 address").
std::unique_ptr<FramedPacketConn> DialPacket(const base::net::UDPAddr& target,
                                             std::unique_ptr<base::net::Conn> inner, int connType,
                                             base::Clock& clock);
struct EncryptDial {
  std::unique_ptr<FramedPacketConn> conn;
  base::net::UDPAddr obfuscatedTarget;
};
base::Result<EncryptDial> DialEncryptPacket(const base::net::UDPAddr& target,
                                            std::unique_ptr<base::net::Conn> inner, int connType,
                                            base::ByteSpan sign, base::Clock& clock);

}  // namespace corvane::proxy
