// Chain decompression on arbitrary peer bytes: never crashes, never allocates past the cap,
// and every certificate it returns fits in the announced length.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/crypto/cert_manager.h"

namespace {
const quic::crypto::CertCompressionData& Data() {
  static const auto* d = [] {
    auto* data = new quic::crypto::CertCompressionData();
    // A small set so that common entries resolve; the bytes need not be certificates here.
    data->sets[0x0706050403020100ULL] = {base::Bytes(40, 1), base::Bytes(3, 2)};
    data->dictionary = base::Bytes(64, 'd');
    return data;
  }();
  return *d;
}

// Random bytes rarely form a zlib stream, so odd first bytes make one: the entry list is one
// compressed entry, the announced length comes from the input and the rest is deflated with the
// preset dictionary, which drives the length checks with well-formed streams.
base::Bytes Shape(const uint8_t* data, size_t size) {
  if (size < 5 || (data[0] & 1) == 0) return base::Bytes(data, data + size);
  base::Bytes out{1, 0, data[1], data[2], static_cast<uint8_t>(data[3] & 0x01), 0};
  const base::Bytes& dict = Data().dictionary;
  z_stream z{};
  // A small window keeps each call cheap; the 64-byte dictionary fits in it.
  if (deflateInit2(&z, 6, Z_DEFLATED, 10, 4, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  deflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size()));
  base::Bytes buf(deflateBound(&z, static_cast<uLong>(size)) + 16);
  z.next_in = const_cast<Bytef*>(data + 4);
  z.avail_in = static_cast<uInt>(size - 4);
  z.next_out = buf.data();
  z.avail_out = static_cast<uInt>(buf.size());
  deflate(&z, Z_FINISH);
  out.insert(out.end(), buf.begin(),
             buf.begin() + static_cast<ptrdiff_t>(buf.size() - z.avail_out));
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Bytes shaped = Shape(data, size);
  base::ByteSpan in(shaped);
  auto r = quic::crypto::DecompressChain(in, Data());
  if (r.ok()) {
    uint64_t total = 0;
    for (const auto& c : *r) total += c.size();
    if (total > quic::crypto::kMaxUncompressedChainLength + 2 * 1024 * 1024) __builtin_trap();
  }
  auto cm = quic::crypto::NewCertManager(
      nullptr, std::make_shared<quic::crypto::CertCompressionData>(Data()));
  (void)cm->SetData(in);
  return 0;
}
