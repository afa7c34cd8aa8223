// handshake-loopback: runs the client and server crypto handshakes against each other in
// memory and prints the levels each side reached and the final error.
#include <iostream>
#include <string>

#include "base/log.h"
#include "quic/internal/crypto/crypto_log.h"
#include "quic/test_tools/handshake_loopback.h"
#include "quic/internal/protocol/protocol.h"
#include "tools/wirecheck/command.h"

namespace wirecheck {
namespace {

using quic::handshake::HandshakeLoopbackOptions;
using quic::handshake::HandshakeLoopbackSide;

void QuietWarning(const std::string&) {}

std::string Reached(const HandshakeLoopbackSide& s) {
  quic::protocol::EncryptionLevel top = quic::protocol::EncryptionUnencrypted;
  for (auto l : s.levels) top = l;
  return quic::protocol::EncryptionLevelString(top);
}

std::string FaultList() {
  std::string out;
  for (const auto& f : quic::handshake::HandshakeLoopbackFaults())
    out += (out.empty() ? "" : "|") + f;
  return out;
}

int Run(const std::vector<std::string>& args) {
  HandshakeLoopbackOptions o;
  o.disableCrypto = HasFlag(args, "--disable-crypto");
  o.fault = Flag(args, "--fault");
  if (!Positional(args, {"--fault"}).empty()) return Fail("unexpected argument");
  if (HasFlag(args, "--verbose")) {
    base::ProcessLogger().SetLevel(base::LogLevel::kDebug);
  } else {
    // The handshake's own info lines and the disabled-encryption warning are for sessions,
    // not for this report.
    base::ProcessLogger().SetLevel(base::LogLevel::kError);
    quic::crypto::SetWarningLogger(QuietWarning);
  }
  auto r = quic::handshake::RunHandshakeLoopback(o);
  if (!r.ok()) return Fail(r.error().Text());
  if (HasFlag(args, "--trace")) {
    for (const auto& line : r->trace) std::cout << line << "\n";
  }
  std::cout << "client hellos: " << r->clientHellos << "\n";
  std::cout << "client levels: " << LevelsString(r->client) << " (" << Reached(r->client) << ")\n";
  std::cout << "server levels: " << LevelsString(r->server) << " (" << Reached(r->server) << ")\n";
  for (const auto* side : {&r->client, &r->server}) {
    const char* name = side == &r->client ? "client" : "server";
    if (side->sealedSample.empty()) continue;
    std::cout << name << " sealed: " << base::HexEncode(side->sealedSample) << "\n";
  }
  std::cout << "client opened server packet at: " << r->client.openedPeerPacketAt << "\n";
  std::cout << "server opened client packet at: " << r->server.openedPeerPacketAt << "\n";
  std::cout << "error: " << (r->error ? r->error.Text() : "<nil>") << "\n";
  return r->error ? 1 : 0;
}

const std::string kUsage = "[--disable-crypto] [--fault " + FaultList() + "] [--trace] [--verbose]";

Registration handshake_cmd("handshake-loopback", kUsage.c_str(), Run);

}  // namespace
}  // namespace wirecheck
