// seal / open: packet protection of one payload, hex in on stdin, hex out on stdout.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/logger.h"
#include "quic/internal/crypto/aead_aesgcm.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/disable_aead.h"
#include "quic/internal/crypto/null_aead.h"
#include "tools/wirecheck/command.h"

namespace wirecheck {
namespace {

using quic::crypto::AEAD;

// Protects or unprotects a single payload with the AEAD that --aead names. Both commands go
// through Run, which gets the AEAD from Build, decodes the additional data, the packet number and
// stdin in that order, and differs between the two just in the last step. A value that does not
// decode ends the command through Fail before the result line is printed.
const char* kSealUsage =
    "--aead aesgcm12|aesgcm16|fnv128|fnv64|disabled [--key HEX] [--iv HEX] [--pn N] [--ad HEX] "
    "[--perspective client|server]  (payload as hex on stdin)";

// Drops whitespace anywhere in the text, not just at the ends, so "ab cd" becomes "abcd" and hex
// wrapped over several lines still decodes. The cast is needed because isspace is undefined for
// negative char values.
std::string Trim(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// The same key and IV serve both directions, so what `seal` writes `open` reads back.
base::Result<std::shared_ptr<const AEAD>> Build(const std::vector<std::string>& args) {
  std::string kind = Flag(args, "--aead");
  std::string persp = Flag(args, "--perspective", "client");
  if (persp != "client" && persp != "server") {
    return base::Error::New("--perspective must be client or server");
  }
  quic::protocol::Perspective p =
      persp == "server" ? quic::protocol::PerspectiveServer : quic::protocol::PerspectiveClient;
  base::Bytes key, iv;
  // Key and IV are decoded whatever the kind, so malformed hex is an error even for fnv64, which
  // uses neither.
  if (!base::HexDecode(Flag(args, "--key"), key)) return base::Error::New("--key: invalid hex");
  if (!base::HexDecode(Flag(args, "--iv"), iv)) return base::Error::New("--iv: invalid hex");
  if (kind == "aesgcm12") return quic::crypto::NewAEADAESGCM12(key, key, iv, iv);
  if (kind == "aesgcm16") return quic::crypto::NewAEADAESGCM(key, key, iv, iv);
  if (kind == "fnv128") return quic::crypto::NewNullAEADFNV128a(p);
  if (kind == "fnv64") return quic::crypto::NewNullAEADFNV64a();
  if (kind == "disabled") {
    // The disabled-encryption warning is for sessions, not for this report.
    base::ProcessLogger().SetLevel(base::LogLevel::kError);
    return quic::crypto::NewDisableAEAD(p);
  }
  return base::Error::New("--aead must be aesgcm12, aesgcm16, fnv128, fnv64 or disabled");
}

int Run(const std::vector<std::string>& args, bool seal) {
  auto aead = Build(args);
  if (!aead.ok()) return Fail(aead.error().Text());
  base::Bytes ad;
  if (!base::HexDecode(Flag(args, "--ad"), ad)) return Fail("--ad: invalid hex");
  std::string pn_text = Flag(args, "--pn", "0");
  uint64_t pn = 0;
  try {
    size_t used = 0;
    // Base 0 takes the base from the prefix: "0x1f" is 31, "12" is 12. stoull stops at the first
    // character it cannot use, hence the length check: "12x" uses 2 of 3 characters and is
    // refused. Text with no number, or one past 64 bits, throws instead.
    pn = std::stoull(pn_text, &used, 0);
    if (used != pn_text.size()) return Fail("--pn: invalid number");
  } catch (const std::exception&) {
    return Fail("--pn: invalid number");
  }
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  base::Bytes payload;
  if (!base::HexDecode(Trim(in), payload)) return Fail("stdin: invalid hex");
  if (seal) {
    std::printf("%s\n",
                base::HexEncode(quic::crypto::SealToBytes(**aead, payload, pn, ad)).c_str());
    return 0;
  }
  auto opened = quic::crypto::OpenToBytes(**aead, payload, pn, ad);
  if (!opened.ok()) return Fail(opened.error().Text());
  std::printf("%s\n", base::HexEncode(*opened).c_str());
  return 0;
}

Registration seal_cmd("seal", kSealUsage,
                      [](const std::vector<std::string>& a) { return Run(a, true); });
Registration open_cmd("open", kSealUsage,
                      [](const std::vector<std::string>& a) { return Run(a, false); });

}  // namespace
}  // namespace wirecheck
