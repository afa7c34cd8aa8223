// Reads arbitrary bytes as a sequence of handshake messages; every message that parses must
// write back to bytes that parse to the same message, and the reader never runs past the input.
#include <cstdint>
#include <cstdlib>

#include "quic/internal/wire/handshake_message.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

// Raw random bytes rarely get past the entry count, so the input also steers a message
// with a plausible index: a count byte, then per entry a tag byte and a length byte.
base::Bytes Shaped(const uint8_t* data, size_t size) {
  base::Bytes b;
  if (size < 2) return b;
  uint32_t n = data[0] % 132;
  size_t pos = 1;
  b = {'C', 'H', 'L', 'O', static_cast<uint8_t>(n), 0, 0, 0};
  uint32_t end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t t = pos < size ? data[pos++] : 0;
    uint8_t l = pos < size ? data[pos++] : 0;
    // Mostly short values; now and then a long or backwards one.
    uint32_t len = l < 240 ? l % 24 : (l < 250 ? 3990 + (l - 240) : 0xFFFFFFF0u + (l - 250));
    end += len;
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>((t % 8 + 'A') >> (8 * k)));
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(end >> (8 * k)));
  }
  b.insert(b.end(), data + (pos < size ? pos : size), data + size);
  return b;
}

void Run(const uint8_t* data, size_t size) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  base::Bytes shaped = Shaped(data, size);
  Run(shaped.data(), shaped.size());
  return 0;
}
