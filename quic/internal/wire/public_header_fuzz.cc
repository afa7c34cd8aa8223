// Parses arbitrary bytes as a public header from either side and for several versions; a
// header that parses must write back to a header that parses to the same fields, with
// GetLength equal to the bytes written.
#include <cstdint>
#include <cstdlib>

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/public_header.h"
#include "quic/internal/wire/public_reset.h"

namespace {

using quic::wire::PublicHeader;
namespace protocol = quic::protocol;

// Aborting makes the fuzzer report a failed check as a crash, in builds without assertions too.
void Check(bool ok) {
  if (!ok) std::abort();
}

// MultipathFlag is left out because only the parser sets it, and a header built by hand would
// differ. SupportedVersions is left out because version negotiation packets are not compared here.
bool SameFields(const PublicHeader& a, const PublicHeader& b) {
  return a.ConnectionID == b.ConnectionID && a.PathID == b.PathID &&
         a.VersionFlag == b.VersionFlag && a.ResetFlag == b.ResetFlag &&
         a.TruncateConnectionID == b.TruncateConnectionID &&
         a.PacketNumberLen == b.PacketNumberLen && a.PacketNumber == b.PacketNumber &&
         a.VersionNumber == b.VersionNumber && a.DiversificationNonce == b.DiversificationNonce;
}

// A valid header built from the input must write, and parse back to the same fields.
void WriteThenParse(const uint8_t* data, size_t size) {
  // The reads below take 1 + 8 + 1 + 6 = 16 bytes, which is why their results are dereferenced
  // unchecked.
  if (size < 16) return;
  const protocol::VersionNumber table[] = {protocol::VersionMaker, protocol::Version512,
                                           protocol::Version39, protocol::Version38,
                                           protocol::Version37};
  const protocol::PacketNumberLen lens[] = {1, 2, 4, 6};
  base::ByteReader in(data, size);
  // Bit 0 picks the sender, bits 1 and 2 the packet number length, and bits 3 to 7 the version.
  // Bits 6 and 7 also switch the optional fields.
  uint8_t ctl = *in.ReadByte();
  bool server = ctl & 1;
  PublicHeader h;
  // The parser refuses a zero connection ID, so the lowest bit is forced on.
  h.ConnectionID = *protocol::LittleEndian.ReadUint64(in) | 1;
  h.PathID = *in.ReadByte();
  h.PacketNumberLen = lens[(ctl >> 1) & 3];
  uint64_t pn = *protocol::LittleEndian.ReadUintN(in, 6);
  // Write drops the bits that do not fit, which would break the comparison. For length 2 the mask
  // is (1 << 16) - 1 = 0xFFFF.
  uint64_t mask =
      h.PacketNumberLen == 6 ? 0xFFFFFFFFFFFFULL : (1ULL << (8 * h.PacketNumberLen)) - 1;
  h.PacketNumber = pn & mask;
  protocol::VersionNumber v = table[(ctl >> 3) % 5];
  if (server) {
    // Truncation and the nonce are tried for servers only: the parser rejects the first from a
    // client and ignores the second.
    h.TruncateConnectionID = (ctl & 0x80) != 0;
    if (h.TruncateConnectionID) h.ConnectionID = 0;
    if (ctl & 0x40) h.DiversificationNonce.assign(32, ctl);
  } else {
    h.VersionFlag = (ctl & 0x40) != 0;
    // The header must carry the same version that Write uses for the byte order, since the parser
    // switches to the carried one.
    if (h.VersionFlag) h.VersionNumber = v;
  }
  protocol::Perspective p = server ? protocol::PerspectiveServer : protocol::PerspectiveClient;
  base::Bytes out;
  Check(h.Write(out, v, p).ok());
  auto len = h.GetLength(p);
  Check(len.ok() && *len == out.size());
  base::ByteReader r(out);
  auto back = quic::wire::ParsePublicHeader(r, p, v);
  Check(back.ok() && SameFields(*back, h) && r.Len() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteThenParse(data, size);
  const protocol::VersionNumber versions[] = {protocol::Version37, protocol::Version39,
                                              protocol::VersionMaker, protocol::VersionUnknown};
  for (protocol::Perspective p : {protocol::PerspectiveServer, protocol::PerspectiveClient}) {
    for (protocol::VersionNumber v : versions) {
      base::ByteReader r(data, size);
      auto h = quic::wire::ParsePublicHeader(r, p, v);
      if (!h.ok()) continue;
      Check(r.Pos() <= size);
      if (h->ResetFlag) {
        // Any result will do, as long as parsing the body returns.
        auto pr = quic::wire::ParsePublicReset(r);
        (void)pr;
        continue;
      }
      if (h->VersionFlag && p == protocol::PerspectiveServer) {
        Check(h->SupportedVersions.size() * 4 <= size);
        // A tag from the wire must not become one of the special negative versions.
        for (auto sv : h->SupportedVersions) Check(sv >= 0);
        continue;
      }
      // A malformed tag gives a number whose own tag differs, so only those that map back
      // can round-trip.
      if (h->VersionFlag && protocol::VersionTagToNumber(protocol::VersionNumberToTag(
                                h->VersionNumber)) != h->VersionNumber) {
        continue;
      }
      protocol::VersionNumber wv = h->VersionFlag ? h->VersionNumber : v;
      base::Bytes out;
      Check(h->Write(out, wv, p).ok());
      auto len = h->GetLength(p);
      Check(len.ok() && *len == out.size());
      // Sizes and fields are compared, not bytes: ignored flag bits such as 0x40 are lost when the
      // header is written back.
      Check(out.size() == r.Pos());
      base::ByteReader r2(out);
      auto h2 = quic::wire::ParsePublicHeader(r2, p, v);
      Check(h2.ok() && SameFields(*h, *h2) && r2.Len() == 0);
    }
  }
  return 0;
}
