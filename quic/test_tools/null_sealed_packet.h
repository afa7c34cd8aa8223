// A received packet as a socket reader hands it to a session: frames behind a public header,
// sealed with the null AEAD as before the handshake, and parsed back as the receiver parses it.
#pragma once

#include <span>

#include "base/error.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/public_header.h"
#include "quic/received_packet.h"

namespace quic::testing {

// `sender` is the perspective that wrote the packet; the packet number comes from `h`.
inline base::Error NullSealedPacket(const wire::PublicHeader& h, protocol::Perspective sender,
                                    protocol::VersionNumber version,
                                    std::span<wire::Frame* const> frames, ReceivedPacket& out) {
  PacketBuffer buf = PacketBuffer::Take();
  base::Bytes& b = buf.Data();
  if (base::Error e = h.Write(b, version, sender)) return e;
  const size_t headerLen = b.size();
  base::Bytes payload;
  for (wire::Frame* f : frames) {
    if (base::Error e = f->Write(payload, version)) return e;
  }
  auto sealer = crypto::NewNullAEAD(sender, version);
  base::Bytes sealed =
      crypto::SealToBytes(*sealer, payload, h.PacketNumber, base::ByteSpan(b.data(), headerLen));
  b.insert(b.end(), sealed.begin(), sealed.end());
  base::ByteReader r(b);
  auto parsed = wire::ParsePublicHeader(r, sender, version);
  if (!parsed.ok()) return parsed.error();
  out.headerLength = r.Pos();
  parsed->Raw.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(out.headerLength));
  out.publicHeader = std::move(*parsed);
  out.buffer = std::move(buf);
  return {};
}

}  // namespace quic::testing
