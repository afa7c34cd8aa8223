/*
 * Builds a public reset and parses its body. WritePublicReset puts the flags and connection ID
 * before a handshake message with two eight-byte little-endian entries. ParsePublicReset reads
 * only that message, so ParsePublicHeader has to consume the front first.
 */
#include "quic/internal/wire/public_reset.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/handshake_message.h"
#include "quic/internal/wire/public_header.h"

namespace quic::wire {

namespace {

base::Bytes Le64(uint64_t v) {
  base::Bytes b;
  protocol::LittleEndian.WriteUint64(b, v);
  return b;
}

// Needs eight bytes, which the parser checks beforehand; a shorter value would read as 0.
uint64_t ReadLe64(const base::Bytes& b) {
  base::ByteReader r(b);
  return protocol::LittleEndian.ReadUint64(r).value_or(0);
}

}  // namespace

base::Bytes WritePublicReset(protocol::ConnectionID connection_id,
                             protocol::PacketNumber rejected_packet_number, uint64_t nonce_proof) {
  base::Bytes b;
  // Flags and ID take nine of the 49 bytes and leave 40 for the message.
  b.reserve(kPublicResetLength);
  b.push_back(kFlagReset | kFlagConnectionID);
  protocol::LittleEndian.WriteUint64(b, connection_id);
  handshake::HandshakeMessage msg;
  msg.Tag = handshake::TagPRST;
  msg.Data[handshake::TagRNON] = Le64(nonce_proof);
  msg.Data[handshake::TagRSEQ] = Le64(rejected_packet_number);
  msg.Write(b);
  return b;
}

base::Result<PublicReset> ParsePublicReset(base::ByteReader& r) {
  auto msg = handshake::ParseHandshakeMessage(r);
  if (!msg.ok()) return msg.error();
  if (msg->Tag != handshake::TagPRST) return base::Error::New("wrong public reset tag");
  PublicReset pr;
  // RSEQ is checked before RNON, so a message lacking both reports "RSEQ missing".
  auto seq = msg->Data.find(handshake::TagRSEQ);
  if (seq == msg->Data.end()) return base::Error::New("RSEQ missing");
  if (seq->second.size() != 8) return base::Error::New("invalid RSEQ tag");
  pr.RejectedPacketNumber = ReadLe64(seq->second);
  auto non = msg->Data.find(handshake::TagRNON);
  if (non == msg->Data.end()) return base::Error::New("RNON missing");
  if (non->second.size() != 8) return base::Error::New("invalid RNON tag");
  pr.Nonce = ReadLe64(non->second);
  return pr;
}

}  // namespace quic::wire
