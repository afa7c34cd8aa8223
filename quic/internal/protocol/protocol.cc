/*
 * Turns the protocol's scalar values into log text, wire tags and encoded lengths, negotiates a
 * version and draws connection IDs. Version tags convert both ways: VersionMaker has a fixed tag
 * of its own, the others carry three decimal digits as ASCII. Negotiation walks the caller's own
 * list, so the order of VersionTable is what decides the outcome when that table is passed in.
 */
#include "quic/internal/protocol/protocol.h"

#include "base/os/random.h"

namespace quic::protocol {

// The order is a rule: ChooseSupportedVersion takes the first match. VersionTLS is left out, so it
// is not negotiated from this table.
const std::vector<VersionNumber> VersionTable = {VersionMaker, Version512, Version39, Version38,
                                                 Version37};

std::string EncryptionLevelString(EncryptionLevel e) {
  switch (e) {
    case EncryptionUnencrypted:
      return "unencrypted";
    case EncryptionSecure:
      return "encrypted (not forward-secure)";
    case EncryptionForwardSecure:
      return "forward-secure";
    case EncryptionDisabled:
      return "disable-encryption";
    default:
      return "unknown";
  }
}

std::string PerspectiveString(Perspective p) {
  if (p == PerspectiveServer) return "Server";
  if (p == PerspectiveClient) return "Client";
  return "invalid perspective";
}

std::string VersionString(VersionNumber v) {
  switch (v) {
    case VersionWhatever:
      return "whatever";
    case VersionUnsupported:
      return "unsupported";
    case VersionUnknown:
      return "unknown";
    case VersionTLS:
      return "TLS dev version (WIP)";
    case VersionMaker:
      return "Quorvel version";
    default:
      return std::to_string(v);
  }
}

// Expects VersionMaker or a number from 0 to 999, since just three digits fit. 39 gives '0', '3',
// '9' above 'Q', that is 0x39333051, which little-endian byte order sends as "Q039".
uint32_t VersionNumberToTag(VersionNumber v) {
  if (v == VersionMaker) return 700;
  uint32_t d2 = 48 + static_cast<uint32_t>((v / 100) % 10);
  uint32_t d1 = 48 + static_cast<uint32_t>((v / 10) % 10);
  uint32_t d0 = 48 + static_cast<uint32_t>(v % 10);
  return 'Q' | d2 << 8 | d1 << 16 | d0 << 24;
}

VersionNumber VersionTagToNumber(uint32_t tag) {
  if (tag == 700) return VersionMaker;
  // Unsigned arithmetic: a malformed tag must not land on the negative special versions.
  uint32_t b1 = (tag >> 8) & 0xff, b2 = (tag >> 16) & 0xff, b3 = tag >> 24;
  // A byte below '0' wraps instead of going negative: "Q00/" gives 4294967295, which matches no
  // known version.
  uint32_t v = (b1 - 48) * 100 + (b2 - 48) * 10 + (b3 - 48);
  return static_cast<VersionNumber>(v);
}

bool IsSupportedVersion(const std::vector<VersionNumber>& list, VersionNumber v) {
  for (VersionNumber x : list) {
    if (x == v) return true;
  }
  return false;
}

VersionNumber ChooseSupportedVersion(const std::vector<VersionNumber>& ours,
                                     const std::vector<VersionNumber>& theirs) {
  for (VersionNumber v : ours) {
    if (IsSupportedVersion(theirs, v)) return v;
  }
  return VersionUnsupported;
}

// Bounds are inclusive: 255 fits one byte, 256 takes two. Six bytes is the largest length, so
// everything above 32 bits gets it.
PacketNumberLen GetPacketNumberLength(PacketNumber pn) {
  if (pn <= 0xff) return PacketNumberLen1;
  if (pn <= 0xffff) return PacketNumberLen2;
  if (pn <= 0xffffffffULL) return PacketNumberLen4;
  return PacketNumberLen6;
}

base::Result<ConnectionID> GenerateConnectionID() {
  uint8_t b[8];
  if (base::Error e = base::os::RandomBytes(b, sizeof b)) return e;
  ConnectionID id = 0;
  // Starting at b[7] leaves b[0] in the lowest byte on any host: bytes 1, 2, 0, ... give 0x0201.
  for (int i = 7; i >= 0; --i) id = id << 8 | b[i];
  return id;
}

}  // namespace quic::protocol
