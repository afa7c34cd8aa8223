// The packet unpacker: opens a received packet with the crypto setup and parses its payload
// into frames, mapping each parse failure to the QUIC error code of its frame kind. It keeps
// no state between packets and runs on the session's event loop.
#pragma once

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "quic/ackhandler/packet.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/public_header.h"
#include "quic/log_throttle.h"
#include "quic/received_packet.h"

namespace quic {

inline constexpr const char* kCongestionFeedbackText = "unimplemented: CONGESTION_FEEDBACK";

struct UnpackedPacket {
  // The level whose keys opened the packet.
  protocol::EncryptionLevel encryptionLevel = protocol::EncryptionUnspecified;
  // In payload order; none refers to the packet's bytes.
  ackhandler::FrameList frames;
};

class Unpacker {
 public:
  virtual ~Unpacker() = default;
  // `headerBytes` is the public header as received (the associated data), `payload` the rest
  // of the datagram. Neither is changed. The packet lands in `out`, whose earlier frames are
  // dropped; after an error it holds no frames. The receive path passes its own record, so
  // no frame list is moved on the way out.
  virtual base::Error Unpack(base::ByteSpan headerBytes, const wire::PublicHeader& hdr,
                             base::ByteSpan payload, UnpackedPacket& out) = 0;
  base::Result<UnpackedPacket> Unpack(base::ByteSpan headerBytes, const wire::PublicHeader& hdr,
                                      base::ByteSpan payload);
  // As Unpack, for a packet already opened at `level`.
  virtual base::Error UnpackOpened(const wire::PublicHeader& hdr, base::ByteSpan plaintext,
                                   protocol::EncryptionLevel level, UnpackedPacket& out) = 0;
  // A received packet, opened by its reader or not.
  base::Error Unpack(const ReceivedPacket& p, UnpackedPacket& out) {
    return p.opened ? UnpackOpened(p.publicHeader, p.Plaintext(), p.openedLevel, out)
                    : Unpack(p.HeaderBytes(), p.publicHeader, p.Data(), out);
  }
};

class PacketUnpacker : public Unpacker {
 public:
  // The crypto setup (and the clock, if given; else the system clock) must outlive the
  // unpacker. The clock paces the log of packets that fail to open.
  PacketUnpacker(protocol::VersionNumber version, handshake::CryptoSetup& aead,
                 base::Clock* clock = nullptr)
      : version_(version), aead_(aead), clock_(clock ? *clock : base::SystemClock()) {}

  using Unpacker::Unpack;
  base::Error Unpack(base::ByteSpan headerBytes, const wire::PublicHeader& hdr,
                     base::ByteSpan payload, UnpackedPacket& out) override;
  base::Error UnpackOpened(const wire::PublicHeader& hdr, base::ByteSpan plaintext,
                           protocol::EncryptionLevel level, UnpackedPacket& out) override;

  // Parses a plaintext payload opened at `level` (no padding-only or empty check beyond the
  // rules of Unpack). Exposed for tools and fuzzing.
  base::Result<ackhandler::FrameList> ParseFrames(base::ByteSpan plaintext,
                                                  const wire::PublicHeader& hdr,
                                                  protocol::EncryptionLevel level) const;

 private:
  // As ParseFrames, appending to `fs`.
  base::Error ParseFramesInto(base::ByteSpan plaintext, const wire::PublicHeader& hdr,
                              protocol::EncryptionLevel level, ackhandler::FrameList& fs) const;

  const protocol::VersionNumber version_;
  handshake::CryptoSetup& aead_;
  base::Clock& clock_;
  LogThrottle openFailureLog_;
};

}  // namespace quic
