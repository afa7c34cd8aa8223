// Scalar types, versions and constants shared by every layer of the QUIC library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quic::protocol {

using VersionNumber = int64_t;
using EncryptionLevel = int64_t;
using Perspective = int64_t;
using PacketNumber = uint64_t;
using PacketNumberLen = uint8_t;
using ConnectionID = uint64_t;
using StreamID = uint32_t;
using DatagramFlowID = uint32_t;
using PathID = uint8_t;
using ByteCount = uint64_t;
using PacketType = uint8_t;

inline constexpr EncryptionLevel EncryptionUnspecified = 0;
inline constexpr EncryptionLevel EncryptionUnencrypted = 1;
inline constexpr EncryptionLevel EncryptionSecure = 2;
inline constexpr EncryptionLevel EncryptionForwardSecure = 3;
inline constexpr EncryptionLevel EncryptionDisabled = 4;
std::string EncryptionLevelString(EncryptionLevel e);

inline constexpr Perspective PerspectiveServer = 1;
inline constexpr Perspective PerspectiveClient = 2;
std::string PerspectiveString(Perspective p);

inline constexpr PacketNumberLen PacketNumberLenInvalid = 0;
inline constexpr PacketNumberLen PacketNumberLen1 = 1;
inline constexpr PacketNumberLen PacketNumberLen2 = 2;
inline constexpr PacketNumberLen PacketNumberLen4 = 4;
inline constexpr PacketNumberLen PacketNumberLen6 = 6;

inline constexpr PathID InitialPathID = 0;

inline constexpr VersionNumber VersionWhatever = 0;
inline constexpr VersionNumber VersionUnsupported = -1;
inline constexpr VersionNumber VersionUnknown = -2;
inline constexpr VersionNumber VersionTLS = 101;
inline constexpr VersionNumber VersionMaker = 0x7007000;
inline constexpr VersionNumber Version512 = 512;
inline constexpr VersionNumber Version39 = 39;
inline constexpr VersionNumber Version38 = 38;
inline constexpr VersionNumber Version37 = 37;

// Most preferred first; a client with no version list uses this one.
extern const std::vector<VersionNumber> VersionTable;

std::string VersionString(VersionNumber v);
inline bool UsesTLS(VersionNumber v) { return v == VersionTLS; }
uint32_t VersionNumberToTag(VersionNumber v);
VersionNumber VersionTagToNumber(uint32_t tag);
bool IsSupportedVersion(const std::vector<VersionNumber>& list, VersionNumber v);
// First of ours, in our order, that theirs also has; VersionUnsupported when none.
VersionNumber ChooseSupportedVersion(const std::vector<VersionNumber>& ours,
                                     const std::vector<VersionNumber>& theirs);

PacketNumberLen GetPacketNumberLength(PacketNumber pn);

// The congestion controllers' view of a sent packet.
struct Packet {
  ::quic::protocol::PacketNumber PacketNumber = 0;
  ::quic::protocol::PacketType PacketType = 0;
  ::quic::protocol::ByteCount Length = 0;
  base::Time SendTime;
};

inline constexpr ByteCount PacketSizeLimit = 1350;
inline constexpr ByteCount PacketBufferBytes = 1452;
inline constexpr ByteCount DatagramHeaderOverhead = 28;

// 8 bytes from the secure random source, little-endian.
base::Result<ConnectionID> GenerateConnectionID();

}  // namespace quic::protocol
