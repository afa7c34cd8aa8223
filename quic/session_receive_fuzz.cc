// The receive path of a client session: header parse, path lookup, opening with the null AEAD
// the handshake starts with, unpacking and frame dispatch. Inputs are sealed the way a server
// seals its first packets, so most reach the frame parsers and the session's frame handling;
// every 4th input goes in raw to exercise the header and open failures.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/session.h"
#include "quic/test_tools/discard_conn.h"

namespace {

constexpr quic::protocol::ConnectionID kCID = 0x1122334455667788ULL;

std::shared_ptr<quic::Session> MakeSession() {
  if (!std::getenv("SESSION_FUZZ_LOG")) base::ProcessLogger().SetLevel(base::LogLevel::kFatal);
  quic::SessionParams p;
  p.perspective = quic::protocol::PerspectiveClient;
  p.connectionID = kCID;
  p.version = quic::protocol::VersionTable.front();
  p.conn = std::make_shared<quic::testing::DiscardConn>();
  p.config = quic::PopulateClientConfig(nullptr);
  p.hostname = "gw.test";
  p.tlsConfig = std::make_shared<quic::crypto::TLSConfig>();
  auto s = quic::Session::New(std::move(p));
  if (!s.ok()) std::abort();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<quic::Session> session = MakeSession();
  static std::shared_ptr<const quic::crypto::AEAD> serverNull =
      quic::crypto::NewNullAEAD(quic::protocol::PerspectiveServer, quic::protocol::VersionTable.front());
  static uint64_t n = 0;
  if (size < 2) return 0;
  quic::PacketBuffer buf = quic::PacketBuffer::Take();
  base::Bytes& b = buf.Data();
  if (++n % 4 == 0) {
    b.assign(data, data + std::min<size_t>(size, quic::protocol::PacketBufferBytes));
  } else {
    // flags: connection ID and a 6-byte packet number; then the ID, the path and the number.
    const quic::protocol::PacketNumber pn = 1 + data[0];
    b.push_back(0x38);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(kCID >> (8 * i)));
    b.push_back(data[1] % 4 == 0 ? data[1] : 0);
    for (int i = 0; i < 6; ++i) b.push_back(static_cast<uint8_t>(pn >> (8 * i)));
    const size_t headerLen = b.size();
    base::ByteSpan payload(data + 2, std::min<size_t>(size - 2, 1200));
    base::Bytes sealed = quic::crypto::SealToBytes(*serverNull, payload, pn,
                                                   base::ByteSpan(b.data(), headerLen));
    b.insert(b.end(), sealed.begin(), sealed.end());
  }
  base::ByteReader r(b);
  auto hdr = quic::wire::ParsePublicHeader(r, quic::protocol::PerspectiveServer,
                                           session->GetVersion());
  if (!hdr.ok() || hdr->VersionFlag || hdr->ResetFlag) return 0;
  quic::ReceivedPacket p;
  p.headerLength = r.Pos();
  hdr->Raw.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(p.headerLength));
  p.publicHeader = std::move(*hdr);
  p.buffer = std::move(buf);
  p.remoteAddr = {base::net::IP::V4(127, 0, 0, 1), 2, ""};
  session->HandleReceivedForTesting(std::move(p));
  return 0;
}
