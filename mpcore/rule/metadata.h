// One application flow as the SOCKS5 handler describes it and the rule tables match it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/net/ip.h"
#include "base/net/tcp_addr.h"
#include "mpcore/rule/speed_mode.h"

namespace corvane::rule {

// SOCKS address types used in Metadata::DstType.
inline constexpr uint8_t AddrTypeIPv4 = 1;
inline constexpr uint8_t AddrTypeDomain = 3;
inline constexpr uint8_t AddrTypeIPv6 = 4;

// IP protocol numbers used in Metadata::Protocol (0: not set).
inline constexpr uint8_t IPProtoTCP = 6;
inline constexpr uint8_t IPProtoUDP = 17;

// Serialised names: "type", "dstType", "sourceIP", "destinationIP", "sourcePort",
// "destinationPort", "protocol".
struct Metadata {
  // User table for every flow as built; the flow dispatch sets System for probe flows.
  NativeRuleType Type = NativeRuleType::kUser;
  uint8_t DstType = 0;
  base::Bytes SrcIP;  // 4 or 16 bytes
  base::Bytes DstIP;  // 4 or 16 address bytes, or the name's bytes for DstType 3
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t Protocol = 0;

  // "name:port" for a domain, "a.b.c.d:port" or "[v6]:port" for an address.
  std::string DestinationAddress() const;
  // The same for the source, which is always an address.
  std::string SourceAddress() const;
  // Endpoints read DstIP as an address; callers resolve domain destinations first.
  // None unless Protocol is TCP (UDP) and DstIP is present.
  std::optional<base::net::TCPAddr> TCPAddr() const;
  std::optional<base::net::UDPAddr> UDPAddr() const;
};

}  // namespace corvane::rule
