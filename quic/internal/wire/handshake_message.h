// Tagged key-value messages of the crypto handshake (client hello, rejection, server hello,
// server configuration) and of the public reset body. Every integer is little-endian,
// whatever the connection's version:
//
//   tag(4) count(2) zero(2) index{tag(4) end offset(4)}*count values...
//
// End offsets count from the first byte after the index and are cumulative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::handshake {

// The bytes of an up-to-four-letter name read as a little-endian number, zero-filled.
using Tag = uint32_t;

constexpr Tag MakeTag(const char* name) {
  Tag t = 0;
  for (int i = 0; i < 4 && name[i] != '\0'; ++i) {
    t |= static_cast<Tag>(static_cast<unsigned char>(name[i])) << (8 * i);
  }
  return t;
}

// Message tags.
inline constexpr Tag TagCHLO = MakeTag("CHLO");
inline constexpr Tag TagREJ = MakeTag("REJ");
inline constexpr Tag TagSHLO = MakeTag("SHLO");
inline constexpr Tag TagSCFG = MakeTag("SCFG");
inline constexpr Tag TagPRST = MakeTag("PRST");
// Client hello.
inline constexpr Tag TagSNI = MakeTag("SNI");
inline constexpr Tag TagVER = MakeTag("VER");
inline constexpr Tag TagCCS = MakeTag("CCS");
inline constexpr Tag TagPDMD = MakeTag("PDMD");
inline constexpr Tag TagSTK = MakeTag("STK");
inline constexpr Tag TagSNO = MakeTag("SNO");
inline constexpr Tag TagSCID = MakeTag("SCID");
inline constexpr Tag TagNONC = MakeTag("NONC");
inline constexpr Tag TagXLCT = MakeTag("XLCT");
inline constexpr Tag TagKEXS = MakeTag("KEXS");
inline constexpr Tag TagAEAD = MakeTag("AEAD");
inline constexpr Tag TagPUBS = MakeTag("PUBS");
inline constexpr Tag TagNENC = MakeTag("NENC");
inline constexpr Tag TagTCID = MakeTag("TCID");
inline constexpr Tag TagPAD = MakeTag("PAD");
inline constexpr Tag TagICSL = MakeTag("ICSL");
inline constexpr Tag TagMSPC = MakeTag("MSPC");
inline constexpr Tag TagMIDS = MakeTag("MIDS");
inline constexpr Tag TagCFCW = MakeTag("CFCW");
inline constexpr Tag TagSFCW = MakeTag("SFCW");
inline constexpr Tag TagMODE = MakeTag("MODE");
inline constexpr Tag TagCONG = MakeTag("CONG");
inline constexpr Tag TagCPTH = MakeTag("CPTH");
inline constexpr Tag TagNCFC = MakeTag("NCFC");
inline constexpr Tag TagPCNG = MakeTag("PCNG");
inline constexpr Tag TagRJET = MakeTag("RJET");
inline constexpr Tag TagEDG = MakeTag("EDG");
inline constexpr Tag TagSPS = MakeTag("SPS");
inline constexpr Tag TagIPF = MakeTag("IPF");
inline constexpr Tag TagEDR = MakeTag("EDR");
inline constexpr Tag TagDAF = MakeTag("DAF");
inline constexpr Tag TagJTD = MakeTag("JTD");
inline constexpr Tag TagPIT = MakeTag("PIT");
inline constexpr Tag TagMDLF = MakeTag("MDLF");
inline constexpr Tag TagMDLY = MakeTag("MDLY");
inline constexpr Tag TagFRCT = MakeTag("FRCT");
inline constexpr Tag TagFSWC = MakeTag("FSWC");
inline constexpr Tag TagSDK = MakeTag("SDK");
inline constexpr Tag TagCCRT = MakeTag("CCRT");
inline constexpr Tag TagFHL2 = MakeTag("FHL2");
inline constexpr Tag TagNSTP = MakeTag("NSTP");
// Rejection.
inline constexpr Tag TagPROF = MakeTag("PROF");
inline constexpr Tag TagCertificateChain = 0xFF545243;  // "CRT" followed by 0xFF
inline constexpr Tag TagSVID = MakeTag("SVID");
// Server configuration.
inline constexpr Tag TagOBIT = MakeTag("OBIT");
inline constexpr Tag TagEXPY = MakeTag("EXPY");
// Public reset.
inline constexpr Tag TagRNON = MakeTag("RNON");
inline constexpr Tag TagRSEQ = MakeTag("RSEQ");

// Limits the reader enforces before it allocates anything.
inline constexpr uint32_t kMaxHandshakeEntries = 128;
inline constexpr uint32_t kMaxHandshakeValueLength = 4000;

// The tag's four bytes as characters, zero bytes shown as blanks.
std::string TagString(Tag t);

struct HandshakeMessage {
  ::quic::handshake::Tag Tag = 0;
  // Ordered by tag, which is also the order on the wire.
  std::map<::quic::handshake::Tag, base::Bytes> Data;

  // Appends the encoded message; values in ascending tag order. Cannot fail.
  void Write(base::Bytes& b) const;
  // Multi-line text for debug lines: the tag, then one "\tTAG: "value"" line per entry in
  // tag order, with "PAD" last as its length only.
  std::string String() const;
};

// A source that blocks until bytes arrive (the crypto stream). Read returns at least one
// byte, or an error such as the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(uint8_t* dst, size_t n) = 0;
};

// Reads exactly one message, so messages can follow one another and bytes after it stay
// unread. More than 128 entries: the bare code CryptoTooManyEntries. A value over 4000 bytes
// or end offsets that go backwards: QuicError CryptoInvalidValueLength "value too long". A
// short stream: the stream's own error. Nothing is allocated beyond what the checks allow.
base::Result<HandshakeMessage> ParseHandshakeMessage(ByteSource& src);
base::Result<HandshakeMessage> ParseHandshakeMessage(base::ByteReader& r);

}  // namespace quic::handshake
