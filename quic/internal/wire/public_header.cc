/*
 * Encodes and decodes the public header and composes the version negotiation packet. Which fields
 * are present depends on the flags and on who sends, so writer and parser must be given the same
 * perspective. The connection ID and version tags are little-endian in every version, while the
 * packet number follows the version's byte order. The parser therefore settles the version before
 * it reads the packet number.
 */
#include "quic/internal/wire/public_header.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/qerr/errors.h"

namespace quic::wire {

namespace {

// GetLength adds the length as a byte count, so only the four lengths that the two flag bits can
// express pass. The field's default, 0, fails.
bool ValidPacketNumberLen(protocol::PacketNumberLen l) {
  return l == protocol::PacketNumberLen1 || l == protocol::PacketNumberLen2 ||
         l == protocol::PacketNumberLen4 || l == protocol::PacketNumberLen6;
}

base::Error BothFlagsError() {
  return base::Error::New(
      "PublicHeader: Reset Flag and Version Flag should not be set at the same time");
}
base::Error PacketNumberLenNotSet() {
  return base::Error::New("PublicHeader: PacketNumberLen not set");
}

}  // namespace

base::Error PublicHeader::Write(base::Bytes& b, protocol::VersionNumber version,
                                protocol::Perspective perspective) const {
  // This check and the nonce check come before the first append, so b is unchanged when either
  // fails.
  if (VersionFlag && ResetFlag) return BothFlagsError();
  uint8_t flags = 0;
  if (VersionFlag) flags |= kFlagVersion;
  if (ResetFlag) flags |= kFlagReset;
  if (!TruncateConnectionID) flags |= kFlagConnectionID;
  if (!DiversificationNonce.empty()) {
    if (DiversificationNonce.size() != kDiversificationNonceSize) {
      return base::Error::New("invalid diversification nonce length");
    }
    flags |= kFlagNonce;
  }
  // A version flag from the server marks a version negotiation packet. Like a reset it has no
  // packet number, so PacketNumberLen is ignored and adds no flag bits.
  bool server_version = VersionFlag && perspective == protocol::PerspectiveServer;
  bool has_packet_number = !ResetFlag && !server_version;
  if (has_packet_number) {
    switch (PacketNumberLen) {
      case protocol::PacketNumberLen2:
        flags |= 0x10;
        break;
      case protocol::PacketNumberLen4:
        flags |= 0x20;
        break;
      case protocol::PacketNumberLen6:
        flags |= 0x30;
        break;
      // Length 1 is encoded as zero bits. An invalid length also lands here and is rejected by the
      // second switch.
      default:
        break;
    }
  }

  // A client header with version, connection ID and a two-byte packet number gets 0x01 | 0x08 |
  // 0x10 = 0x19.
  b.push_back(flags);
  if (!TruncateConnectionID) protocol::LittleEndian.WriteUint64(b, ConnectionID);
  if (VersionFlag && perspective == protocol::PerspectiveClient) {
    protocol::LittleEndian.WriteUint32(b, protocol::VersionNumberToTag(VersionNumber));
  }
  b.insert(b.end(), DiversificationNonce.begin(), DiversificationNonce.end());
  b.push_back(PathID);
  if (!has_packet_number) return {};

  const protocol::ByteOrder& order = protocol::GetByteOrder(version);
  switch (PacketNumberLen) {
    case protocol::PacketNumberLen1:
      b.push_back(static_cast<uint8_t>(PacketNumber));
      break;
    case protocol::PacketNumberLen2:
      // The cast keeps the low 16 bits: 0x12345 goes out as 0x2345.
      order.WriteUint16(b, static_cast<uint16_t>(PacketNumber));
      break;
    case protocol::PacketNumberLen4:
      order.WriteUint32(b, static_cast<uint32_t>(PacketNumber));
      break;
    case protocol::PacketNumberLen6:
      order.WriteUint48(b, PacketNumber & 0xFFFFFFFFFFFFULL);
      break;
    default:
      return PacketNumberLenNotSet();
  }
  return {};
}

base::Result<protocol::ByteCount> PublicHeader::GetLength(protocol::Perspective perspective) const {
  if (VersionFlag && ResetFlag) return BothFlagsError();
  // The length of such a packet depends on its list of versions, which the sum below does not
  // count.
  if (VersionFlag && perspective == protocol::PerspectiveServer) {
    return base::Error::New(
        "PublicHeader: GetLength cannot be called for VersionNegotiation packets");
  }
  // A client header with its version and a one-byte packet number takes 1 + 8 + 4 + 1 + 1 = 15
  // bytes.
  protocol::ByteCount len = 1;
  if (!TruncateConnectionID) len += 8;
  if (VersionFlag) len += 4;
  len += DiversificationNonce.size();
  len += 1;  // path ID
  // A reset may leave PacketNumberLen at 0, since it is not counted.
  if (!ResetFlag) {
    if (!ValidPacketNumberLen(PacketNumberLen)) return PacketNumberLenNotSet();
    len += PacketNumberLen;
  }
  return len;
}

base::Result<PublicHeader> ParsePublicHeader(base::ByteReader& r, protocol::Perspective perspective,
                                             protocol::VersionNumber version) {
  auto flags_or = r.ReadByte();
  if (!flags_or.ok()) return flags_or.error();
  uint8_t flags = *flags_or;

  PublicHeader h;
  h.ResetFlag = (flags & kFlagReset) != 0;
  h.VersionFlag = (flags & kFlagVersion) != 0;
  // Without a version the packet number's byte order is unknown. A reset passes because it has no
  // packet number.
  if (version == protocol::VersionUnknown && !h.VersionFlag && !h.ResetFlag) {
    return base::Error::New(
        "PublicHeader: Received a packet without version number, that we don't know the version "
        "for");
  }

  h.TruncateConnectionID = (flags & kFlagConnectionID) == 0;
  if (h.TruncateConnectionID && perspective == protocol::PerspectiveClient) {
    return qerr::Error(qerr::InvalidPacketHeader,
                       "receiving packets with truncated ConnectionID is not supported");
  }

  bool server_version = h.VersionFlag && perspective == protocol::PerspectiveServer;
  // Resets and version negotiation packets keep PacketNumberLen at 0, whatever their length bits
  // say.
  if (!h.ResetFlag && !server_version) {
    switch (flags & kFlagPacketNumberLenMask) {
      case 0x00:
        h.PacketNumberLen = protocol::PacketNumberLen1;
        break;
      case 0x10:
        h.PacketNumberLen = protocol::PacketNumberLen2;
        break;
      case 0x20:
        h.PacketNumberLen = protocol::PacketNumberLen4;
        break;
      default:
        h.PacketNumberLen = protocol::PacketNumberLen6;
        break;
    }
  }
  h.MultipathFlag = true;

  if (!h.TruncateConnectionID) {
    auto cid = protocol::LittleEndian.ReadUint64(r);
    if (!cid.ok()) return cid.error();
    // Refusing an explicit zero means that ConnectionID 0 in a parsed header always stands for a
    // truncated one.
    if (*cid == 0) return qerr::Error(qerr::InvalidPacketHeader, "connection ID cannot be 0");
    h.ConnectionID = *cid;
  }

  // From a client the nonce bit is ignored, and the bytes after the connection ID are read as the
  // next fields.
  if (perspective == protocol::PerspectiveServer && (flags & kFlagNonce) != 0 && !h.VersionFlag &&
      !h.ResetFlag) {
    h.DiversificationNonce.resize(kDiversificationNonceSize);
    BASE_RETURN_IF_ERROR(r.ReadFull(h.DiversificationNonce.data(), kDiversificationNonceSize));
  }

  if (h.VersionFlag && !h.ResetFlag) {
    if (perspective == protocol::PerspectiveServer) {
      // The rest of the datagram must be whole tags. An empty list passes; ten bytes fail, as 10 %
      // 4 is 2.
      if (r.Len() % 4 != 0) return qerr::CodeError(qerr::InvalidVersionNegotiationPacket);
      // Bounded by the datagram: each step consumes four bytes.
      while (r.Len() > 0) {
        auto tag = protocol::LittleEndian.ReadUint32(r);
        if (!tag.ok()) return tag.error();
        h.SupportedVersions.push_back(protocol::VersionTagToNumber(*tag));
      }
      return h;
    }
    auto tag = protocol::LittleEndian.ReadUint32(r);
    if (!tag.ok()) return tag.error();
    h.VersionNumber = protocol::VersionTagToNumber(*tag);
    // This must happen before the packet number is read, because the caller's version may be
    // VersionUnknown here.
    version = h.VersionNumber;
  }

  // The reader now stands at the reset's message, where ParsePublicReset starts.
  if (h.ResetFlag) return h;
  auto path = r.ReadByte();
  if (!path.ok()) return path.error();
  h.PathID = *path;

  // PacketNumberLen is nonzero here, since the two kinds of header that leave it at 0 have already
  // returned.
  auto pn = protocol::GetByteOrder(version).ReadUintN(r, h.PacketNumberLen);
  if (!pn.ok()) return pn.error();
  h.PacketNumber = *pn;
  return h;
}

base::Bytes ComposeVersionNegotiation(protocol::ConnectionID connection_id,
                                      const std::vector<protocol::VersionNumber>& versions) {
  base::Bytes b;
  // Flags and connection ID take nine bytes and each tag four, so three versions need 21.
  b.reserve(9 + 4 * versions.size());
  b.push_back(kFlagVersion | kFlagConnectionID);
  protocol::LittleEndian.WriteUint64(b, connection_id);
  for (protocol::VersionNumber v : versions) {
    protocol::LittleEndian.WriteUint32(b, protocol::VersionNumberToTag(v));
  }
  return b;
}

}  // namespace quic::wire
