/*
 * Packs and unpacks the relay datagram by plain byte copies: three zero bytes, the address in wire
 * form, then the payload, whose length is whatever remains.
 */
#include "mpcore/socks5/udp_packet.h"

#include <cstring>

namespace corvane::socks5 {

base::Result<base::Bytes> EncodeUDPPacket(const Addr& addr, base::ByteSpan payload) {
  if (addr.Empty()) return base::Error::New("address is invalid");
  base::Bytes out(3 + addr.Len() + payload.size());
  out[0] = out[1] = out[2] = 0;
  std::memcpy(out.data() + 3, addr.Bytes().data(), addr.Len());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + 3 + addr.Len(), payload.data(), payload.size());
  return out;
}

base::Result<UDPPacket> DecodeUDPPacket(base::ByteSpan d) {
  // Keeps the reads of d[0] to d[2] in range.
  if (d.size() < 5) return base::Error::New("insufficient length of packet");
  if (d[0] != 0 || d[1] != 0) return base::Error::New("reserved fields should be zero");
  if (d[2] != 0) return base::Error::New("discarding fragmented payload");
  auto addr = SplitAddr(d.subspan(3));
  if (!addr) return base::Error::New("failed to read UDP header");
  // The address varies in length: an IPv4 one takes 7 bytes, so its payload starts at offset 10.
  const size_t head = 3 + addr->Len();
  return UDPPacket{*addr, d.subspan(head)};
}

}  // namespace corvane::socks5
