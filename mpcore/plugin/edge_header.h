// The edge (Quindle) header, in front of each TCP connection and each UDP datagram
// sent to the edge gateway. Big-endian:
//
//   "L4" | flags 01 00 00 00 (IPv4) or 81 00 00 00 (IPv6) | ip 4/16 | port | timestamp (Unix s,
//   low 32 bits) | crc32 (IEEE) over ip|port|timestamp|token
//
// 20 bytes for an IPv4 target (also given IPv4-mapped), 32 for IPv6. The CRC is not a MAC: one
// seen header lets anyone forge others (CRC is linear). The peers speak it, so it stays; the
// token never goes on the wire and is never logged.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip.h"

namespace corvane::plugin {

inline constexpr size_t kEdgeHeaderLenIPv4 = 20;
inline constexpr size_t kEdgeHeaderLenIPv6 = 32;

// The header for a target endpoint (it must have an IP).
base::Result<base::Bytes> BuildEdgeHeader(const base::net::UDPAddr& target, std::string_view token,
                                          uint32_t timestamp);
// The same from "host:port" with an IP-literal host; split and number errors are returned.
base::Result<base::Bytes> BuildEdgeHeaderText(std::string_view hostport, std::string_view token,
                                              uint32_t timestamp);
// CRC-32 (IEEE, as zlib) of ip|port|timestamp|token.
uint32_t EdgeHeaderCRC(base::ByteSpan ip, uint16_t port, uint32_t timestamp,
                       std::string_view token);

// What an edge gateway (or the tests' stand-in) reads back.
struct EdgeHeader {
  uint32_t flags = 0;
  base::net::UDPAddr target;
  uint32_t timestamp = 0;
  uint32_t crc = 0;
  bool crcOK = false;
  size_t length = 0;  // header bytes consumed
};
// Checks the magic ("bad magic") and the flags word ("bad flags %08x"); `crcOK` tells whether
// the CRC matches under `token`.
base::Result<EdgeHeader> ParseEdgeHeader(base::ByteSpan b, std::string_view token);

}  // namespace corvane::plugin
