// handshake-loopback: runs the client and server crypto handshakes against each other in
// memory and prints the levels each side reached, what the hellos offered, the form of the
// server's certificate data and the final error.
#include <zlib.h>

#include <iostream>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/test_tools/handshake_loopback.h"
#include "tools/wirecheck/command.h"

namespace wirecheck {
namespace {

using quic::handshake::HandshakeLoopbackOptions;
using quic::handshake::HandshakeLoopbackSide;

// Plays a handshake between two in-memory sides and reports how it went as text. RunHandshake
// turns the flags into options, sets the log level before the run, and prints the result's fields
// in a fixed order, with the other functions here formatting single parts. A run that gives no
// result goes to Fail, while an error the handshake itself ended with belongs to the report. The
// level shown for a side is the last one in its list, or the unencrypted one if the list is empty.
std::string Reached(const HandshakeLoopbackSide& s) {
  quic::protocol::EncryptionLevel top = quic::protocol::EncryptionUnencrypted;
  for (auto l : s.levels) top = l;
  return quic::protocol::EncryptionLevelString(top);
}

// "compressed, common e81a92926081e801/3; 1234 bytes inflated, zlib dictionary id 22517eb1
// (common-substrings dictionary alone)".
std::string DescribeCertificateData(const base::Bytes& data) {
  auto common = quic::crypto::CurrentCertCompressionData();
  auto read = quic::crypto::ReadChainEntries(data, *common);
  // Unreadable data becomes part of the text, so the rest of the report is still printed.
  if (!read.ok()) return "unreadable: " + read.error().Text();
  std::string out;
  bool compressed = false;
  for (const auto& e : read->entries) {
    if (!out.empty()) out += ", ";
    if (e.t == quic::crypto::ChainEntryType::kCommon) {
      out += base::Sprintf("common %016x/%d", e.h, e.i);
    } else {
      out += "compressed";
      compressed = true;
    }
  }
  if (out.empty()) out = "no certificates";
  // The length and the zlib stream are described just when some entry is compressed.
  if (!compressed) return out;
  base::ByteSpan rest = read->rest;
  // Four bytes of inflated length and the two zlib header bytes must be there before they are
  // indexed.
  if (rest.size() < 6) return out + "; truncated";
  // Little-endian: d2 04 00 00 gives 0x04d2, which is 1234. The top byte is cast first because
  // shifting it as a signed int could reach the sign bit.
  uint32_t inflated = rest[0] | rest[1] << 8 | rest[2] << 16 | static_cast<uint32_t>(rest[3]) << 24;
  out += base::Sprintf("; %d bytes inflated", inflated);
  // RFC 1950: FDICT in the flags byte, then the dictionary's Adler-32, big-endian.
  if (!(rest[5] & 0x20)) return out + ", zlib without a dictionary";
  // The id takes four more bytes after the first six.
  if (rest.size() < 10) return out + "; truncated";
  uint32_t id = static_cast<uint32_t>(rest[6]) << 24 | rest[7] << 16 | rest[8] << 8 | rest[9];
  out += base::Sprintf(", zlib dictionary id %08x", id);
  const auto& dict = common->dictionary;
  // The inner call returns Adler-32's starting value, 1. An equal checksum means the preset
  // dictionary was this one with nothing added to it; otherwise no remark is appended.
  uLong alone = adler32(adler32(0, nullptr, 0), dict.data(), static_cast<uInt>(dict.size()));
  if (id == alone) out += " (common-substrings dictionary alone)";
  return out;
}

std::string FaultList() {
  std::string out;
  for (const auto& f : quic::handshake::HandshakeLoopbackFaults())
    out += (out.empty() ? "" : "|") + f;
  return out;
}

int RunHandshake(const std::vector<std::string>& args) {
  HandshakeLoopbackOptions o;
  o.disableCrypto = HasFlag(args, "--disable-crypto");
  o.fault = Flag(args, "--fault");
  // Naming --fault here keeps its value from being taken for a stray argument.
  if (!Positional(args, {"--fault"}).empty()) return Fail("unexpected argument");
  if (HasFlag(args, "--verbose")) {
    base::ProcessLogger().SetLevel(base::LogLevel::kDebug);
  } else {
    // The handshake's own info lines and the disabled-encryption warning are for sessions,
    // not for this report.
    base::ProcessLogger().SetLevel(base::LogLevel::kError);
  }
  auto r = quic::handshake::RunHandshakeLoopback(o);
  if (!r.ok()) return Fail(r.error().Text());
  if (HasFlag(args, "--trace")) {
    for (const auto& line : r->trace) std::cout << line << "\n";
  }
  std::cout << "client hellos: " << r->clientHellos << "\n";
  for (size_t i = 0; i < r->helloCCS.size(); ++i) {
    std::cout << "client hello " << i + 1 << " CCS: " << base::HexEncode(r->helloCCS[i]) << " ("
              << r->helloCCS[i].size() << " bytes)\n";
  }
  if (!r->certificateData.empty()) {
    std::cout << "server certificate data: " << DescribeCertificateData(r->certificateData) << "\n";
  }
  std::cout << "client levels: " << LevelsString(r->client) << " (" << Reached(r->client) << ")\n";
  std::cout << "server levels: " << LevelsString(r->server) << " (" << Reached(r->server) << ")\n";
  // Walking pointers avoids copying the two sides and lets the address tell which name to print.
  for (const auto* side : {&r->client, &r->server}) {
    const char* name = side == &r->client ? "client" : "server";
    if (side->sealedSample.empty()) continue;
    std::cout << name << " sealed: " << base::HexEncode(side->sealedSample) << "\n";
  }
  std::cout << "client opened server packet at: " << r->client.openedPeerPacketAt << "\n";
  std::cout << "server opened client packet at: " << r->server.openedPeerPacketAt << "\n";
  std::cout << "error: " << (r->error ? r->error.Text() : "<nil>") << "\n";
  // The exit status follows the handshake's own error, after the whole report has been printed.
  return r->error ? 1 : 0;
}

// Kept at namespace scope, and defined before the registration that uses it, so the pointer from
// c_str() is valid when taken and for the rest of the run.
const std::string kHandshakeUsage = "[--disable-crypto] [--fault " + FaultList() + "] [--trace] [--verbose]";

Registration handshake_cmd("handshake-loopback", kHandshakeUsage.c_str(), RunHandshake);

}  // namespace
}  // namespace wirecheck
