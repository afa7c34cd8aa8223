/*
 * Builds, pads and sends a client hello. sendCHLO drives the work: getTags gathers the tags from
 * the inputs, addPadding fills them up to the minimum size, and the serialized bytes go to the
 * stream and are kept for the caller. What a hello carries depends on what the client already has:
 * a server config adds its ID, and a leaf certificate on top of that adds the key-exchange tags.
 */
#include "quic/internal/handshake/client_hello.h"

#include "base/format.h"
#include "base/log.h"
#include "quic/internal/wire/handshake_message.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

// Low byte first: LE(0x0102, 4) gives 02 01 00 00. n may be at most 8, since shifting a 64-bit
// value by 64 or more is undefined.
base::Bytes LE(uint64_t v, size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

base::Bytes Str(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

}  // namespace

base::Result<TagMap> getTags(const ClientHelloInputs& in) {
  TagMap tags;
  if (in.connectionParameters) {
    base::Result<TagMap> hello = in.connectionParameters->GetHelloMap();
    if (!hello.ok()) return hello.error();
    tags = std::move(hello).value();
  }
  tags[TagSNI] = Str(in.hostname);
  tags[TagPDMD] = Str("X509");
  if (in.certManager) {
    base::Bytes ccs = in.certManager->GetCommonCertificateHashes();
    if (!ccs.empty()) tags[TagCCS] = std::move(ccs);
  }
  tags[TagVER] = LE(protocol::VersionNumberToTag(in.version), 4);
  if (in.params && in.params->RequestConnectionIDTruncation) tags[TagTCID] = LE(0, 4);
  if (!in.stk.empty()) tags[TagSTK] = base::Bytes(in.stk.begin(), in.stk.end());
  if (!in.sno.empty()) tags[TagSNO] = base::Bytes(in.sno.begin(), in.sno.end());
  if (in.haveServerConfig) {
    tags[TagSCID] = base::Bytes(in.scid.begin(), in.scid.end());
    base::Bytes leaf = in.certManager ? in.certManager->GetLeafCert() : base::Bytes();
    // Also empty when certManager is null, so this test covers the dereference below.
    if (!leaf.empty()) {
      base::Result<uint64_t> h = in.certManager->GetLeafCertHash();
      if (!h.ok()) return h.error();
      tags[TagNONC] = base::Bytes(in.nonc.begin(), in.nonc.end());
      tags[TagXLCT] = LE(*h, 8);
      tags[TagKEXS] = Str("C255");
      tags[TagAEAD] = Str("AESG");
      tags[TagPUBS] = base::Bytes(in.clientPublicKey.begin(), in.clientPublicKey.end());
    }
  }
  if (in.disableEncryption) tags[TagNENC] = Str("client");
  if (in.params) BASE_RETURN_IF_ERROR(AddOptionTags(*in.params, tags));
  return tags;
}

// Must run once the other tags are set. PAD's own 8 bytes are not in the sum, so a sum 100 short
// of the minimum gets a 100-byte value.
void addPadding(TagMap& tags) {
  size_t sum = 0;
  for (const auto& [tag, value] : tags) sum += 8 + value.size();
  if (sum < kClientHelloMinSize) tags[TagPAD] = base::Bytes(kClientHelloMinSize - sum, 0);
}

base::Error sendCHLO(const ClientHelloInputs& in, int& counter, CryptoStream& stream,
                     base::Bytes& lastSentCHLO,
                     const std::function<void(const base::Bytes&)>& beforeWrite) {
  // Counted before anything can fail, so a failed attempt uses one up too. Attempt number
  // kMaxClientHellos still goes ahead; the next returns the error.
  ++counter;
  if (counter > kMaxClientHellos) {
    return qerr::Error(qerr::CryptoTooManyRejects,
                       base::Sprintf("More than %d rejects", kMaxClientHellos));
  }
  base::Result<TagMap> tags = getTags(in);
  if (!tags.ok()) return tags.error();
  HandshakeMessage m;
  m.Tag = TagCHLO;
  m.Data = std::move(tags).value();
  addPadding(m.Data);
  LOG_DEBUG("Sending %s", m.String());
  base::Bytes b;
  m.Write(b);
  if (beforeWrite) beforeWrite(b);
  BASE_RETURN_IF_ERROR(stream.Write(b));
  // Reached only after a successful write, so a failed one leaves the previous hello in place.
  lastSentCHLO = std::move(b);
  return {};
}

}  // namespace quic::handshake
