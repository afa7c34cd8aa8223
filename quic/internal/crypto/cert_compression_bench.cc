#include <benchmark/benchmark.h>

#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/crypto/cert_data_files.h"
#include "quic/internal/crypto/x509_util.h"

namespace {

using quic::crypto::BuiltinCertCompressionData;

// What the first use of the built-in data costs: both sets parsed from their PEM text.
void BM_ParseBuiltinSets(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& f : quic::crypto::CertDataFiles()) {
      if (!f.name.ends_with(".pem")) continue;
      auto certs = quic::crypto::ParseCertificates(f.Bytes());
      for (const auto& c : *certs) n += quic::crypto::ParseCertificate(c).ok();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ParseBuiltinSets)->Unit(benchmark::kMillisecond);

// A chain of one compressed and one common certificate, read as a client reads a rejection.
void BM_DecompressMixedChain(benchmark::State& state) {
  auto data = BuiltinCertCompressionData();
  const auto& s1 = data->sets.at(quic::crypto::kCommonCertSet1Hash);
  const auto& s2 = data->sets.at(quic::crypto::kCommonCertSet2Hash);
  base::Bytes ccs(8);
  for (int i = 0; i < 8; ++i)
    ccs[i] = static_cast<uint8_t>(quic::crypto::kCommonCertSet1Hash >> (8 * i));
  auto chain = *quic::crypto::CompressChain({s2[2], s1[3]}, ccs, {}, *data);
  for (auto _ : state) {
    auto r = quic::crypto::DecompressChain(chain, *data);
    benchmark::DoNotOptimize(r);
  }
  state.counters["compressed_bytes"] = static_cast<double>(chain.size());
}
BENCHMARK(BM_DecompressMixedChain)->Unit(benchmark::kMicrosecond);

}  // namespace
