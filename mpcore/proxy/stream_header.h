// The stream header: the first bytes of every stream the client opens towards the
// acceleration gateway, naming what the stream carries (command) and where its traffic goes.
//
//   version 0 | command 1/3/5 | type 1 (IPv4) or 4 (IPv6) | address 4/16 | port (BE) |
//   option count n | n options (type, length L, L bytes) | "\r\n"
//
// The client writes 12 bytes for an IPv4 target and 24 for an IPv6 one; the gateway-side reader
// reads field by field, skips options and accepts any two bytes as the line end. Also here: the
// blocked-address test with its process-wide switch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/ip.h"

namespace corvane::proxy {

inline constexpr uint8_t kHeaderVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr uint8_t kCommandControl = 5;
inline constexpr uint8_t kAddrTypeIPv4 = 1;
inline constexpr uint8_t kAddrTypeIPv6 = 4;
inline constexpr size_t kHeaderLenIPv4 = 12;
inline constexpr size_t kHeaderLenIPv6 = 24;
// Connection types: a stream, or an unreliable datagram flow.
inline constexpr int kConnTypeStream = 0;
inline constexpr int kConnTypeDatagram = 1;

// A source of exactly n bytes: a stream, or bytes in memory (tests, fuzzing, datagram messages).
class FieldReader {
 public:
  virtual ~FieldReader() = default;
  // All n bytes, or an error (EOF when nothing came, unexpected EOF when some did).
  virtual base::Error ReadFull(uint8_t* p, size_t n) = 0;
};

// Reads from a connection until each field is whole.
class ConnFieldReader final : public FieldReader {
 public:
  explicit ConnFieldReader(base::net::Conn& c) : conn_(c) {}
  base::Error ReadFull(uint8_t* p, size_t n) override;

 private:
  base::net::Conn& conn_;
};

// Reads from borrowed memory.
class SpanFieldReader final : public FieldReader {
 public:
  explicit SpanFieldReader(base::ByteSpan b) : r_(b) {}
  base::Error ReadFull(uint8_t* p, size_t n) override { return r_.ReadFull(p, n); }
  size_t Consumed() const { return r_.Pos(); }
  size_t Remaining() const { return r_.Len(); }

 private:
  base::ByteReader r_;
};

// The header of a target: command, address type by the IP's form (IPv4 and IPv4-mapped give
// type 1), no options. A target without an IP (the zero IP) is refused: the header has no type
// for names. Appended to `out`.
base::Error AppendStreamHeader(base::Bytes& out, uint8_t command, const base::net::UDPAddr& target);
base::Result<base::Bytes> BuildStreamHeader(uint8_t command, const base::net::UDPAddr& target);
// The same from "host:port": the host must be an IP literal ("target host %q is not an IP
// address" otherwise), the port a decimal number of 0 to 65535.
base::Result<base::Bytes> BuildStreamHeaderText(uint8_t command, std::string_view hostport);
// The control channel's header: command 5, 0.0.0.0, port 0.
base::Bytes ControlStreamHeader();

struct StreamHeader {
  uint8_t command = 0;
  // The target; the IP is 4 bytes for type 1 and 16 for type 4, as read.
  base::net::UDPAddr target;
  // Network name of the target: "udp" for command 3, "tcp" otherwise.
  const char* Network() const { return command == kCommandUDP ? "udp" : "tcp"; }
};

// The gateway-side reader (ParseHeader), with the texts the peers know
// ("unsupported version: 1", "unsupport address type", "blocked ip: [10 0 0 1]",
// "read port failed: EOF", ...). Any command value is accepted.
base::Result<StreamHeader> ReadStreamHeader(FieldReader& r);

// The private-address block switch (on at process start) and the blocked-address test.
void SetBlockPrivateAddr(bool on);
bool BlockPrivateAddr();
bool IsBlockedIP(base::ByteSpan addr);
// The address as a bracketed list of decimal byte values, "[10 0 0 1]".
std::string ByteListText(base::ByteSpan b);
// "blocked ip: [a b c d]".
base::Error BlockedIPError(base::ByteSpan addr);

}  // namespace corvane::proxy

namespace corvane::proxy {
// A decimal port of 0 to 65535 ("invalid port %q" otherwise).
base::Result<uint16_t> ParsePortText(std::string_view text);
// "host:port" with an IP-literal host, the host required ("target host %q is not an IP address").
base::Result<base::net::UDPAddr> ParseIPTarget(std::string_view hostport);
}  // namespace corvane::proxy
