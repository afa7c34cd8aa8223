/*
 * Measures the throughput of sealing and opening packets with the AES-GCM and FNV-128 forms. Keys
 * and buffers are set up outside the timed loops, so the loops time only the protection calls. The
 * last benchmark shares one AEAD between threads, while the others use one each.
 */
#include <benchmark/benchmark.h>

#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/null_aead.h"

namespace {

void BM_SealAESGCM12(benchmark::State& state) {
  base::Bytes key(16, 1), iv{1, 2, 3, 4}, ad(20, 7), buf(1452);
  auto a = *quic::crypto::NewAEADAESGCM12(key, key, iv, iv);
  uint64_t pn = 0;
  for (auto _ : state) {
    // Seals in place, so each round takes the previous round's output as its plaintext. The packet
    // number advances to give each seal a new nonce.
    auto r = a->Seal(buf, base::ByteSpan(buf).first(static_cast<size_t>(state.range(0))), pn++, ad);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealAESGCM12)->Arg(64)->Arg(1350);

void BM_OpenAESGCM12(benchmark::State& state) {
  base::Bytes key(16, 1), iv{1, 2, 3, 4}, ad(20, 7), buf(1452), out(1452);
  auto a = *quic::crypto::NewAEADAESGCM12(key, key, iv, iv);
  // Sealed once with packet number 9; opening into a separate buffer keeps it intact for every
  // iteration.
  auto sealed = quic::crypto::SealToBytes(*a, base::Bytes(1350, 3), 9, ad);
  for (auto _ : state) {
    auto r = a->Open(out, sealed, 9, ad);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1350);
}
BENCHMARK(BM_OpenAESGCM12);

void BM_SealNullFNV128(benchmark::State& state) {
  base::Bytes ad(20, 7), buf(1452);
  auto a = quic::crypto::NewNullAEADFNV128a(quic::protocol::PerspectiveClient);
  for (auto _ : state) {
    auto r = a->Seal(buf, base::ByteSpan(buf).first(1350), 0, ad);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1350);
}
BENCHMARK(BM_SealNullFNV128);

// One key's seal and open from several tasks at once, as path writers and socket readers use
// it: the time per call shows whether the tasks wait for each other.
void BM_SealOpenAESGCM12SharedByTasks(benchmark::State& state) {
  // A function-local static is initialised once even when several threads arrive together, so all
  // of them get the same object.
  static const std::shared_ptr<const quic::crypto::AEAD> shared = [] {
    base::Bytes key(16, 1), iv{1, 2, 3, 4};
    return *quic::crypto::NewAEADAESGCM12(key, key, iv, iv);
  }();
  base::Bytes ad(20, 7), buf(1452), out(1452);
  // Gives each thread its own range of packet numbers under the shared key: thread 1 starts at
  // 1099511627776, which is 1 shifted left by 40.
  uint64_t pn = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    auto s = shared->Seal(buf, base::ByteSpan(buf).first(1350), pn, ad);
    auto o = shared->Open(out, *s, pn++, ad);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1350);
}
// Wall time is used so that time spent waiting on another thread counts.
BENCHMARK(BM_SealOpenAESGCM12SharedByTasks)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
