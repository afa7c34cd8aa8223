// Reads arbitrary bytes as a sequence of handshake messages; every message that parses must
// write back to bytes that parse to the same message, and the reader never runs past the input.
#include <cstdint>
#include <cstdlib>

#include "quic/internal/wire/handshake_message.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteReader r(data, size);
  // Each message that parses consumes at least 8 bytes.
  for (int i = 0; i < 64 && r.Len() > 0; ++i) {
    size_t before = r.Pos();
    auto m = quic::handshake::ParseHandshakeMessage(r);
    if (!m.ok()) break;
    Check(r.Pos() >= before + 8 && r.Pos() <= size);
    Check(m->Data.size() <= quic::handshake::kMaxHandshakeEntries);
    base::Bytes out;
    m->Write(out);
    base::ByteReader r2(out);
    auto m2 = quic::handshake::ParseHandshakeMessage(r2);
    Check(m2.ok() && m2->Tag == m->Tag && m2->Data == m->Data && r2.Len() == 0);
    (void)m->String();
  }
  return 0;
}
