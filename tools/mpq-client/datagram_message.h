// The test message of the datagram workload, shared by mpq-client (which writes and checks it)
// and mpq-gateway (which stamps its echo time into it). Little-endian:
//   [0,4) magic  [4,8) flow index  [8,12) sequence  [12,16) length
//   [16,24) send time, ns of the monotonic clock (one clock for every namespace of the host)
//   [24,32) echo time, ns, written by the gateway   [32,40) hash   [40,len) seeded payload
// The hash (FNV-1a, 64 bits) covers everything but the echo time and the hash itself, so a
// corrupted, truncated or mixed message is told from a good one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

namespace mpq {

inline constexpr uint32_t kDatagramMagic = 0x4c574744;
inline constexpr size_t kDatagramHeaderSize = 40;

inline int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename T>
inline T LoadLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <typename T>
inline void StoreLE(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

inline uint64_t DatagramMessageHash(std::span<const uint8_t> m) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  mix(m.data(), 24);
  mix(m.data() + kDatagramHeaderSize, m.size() - kDatagramHeaderSize);
  return h;
}

// The echo time goes in only for a workload message; anything else is echoed untouched.
inline void StampDatagramEcho(std::span<uint8_t> m) {
  if (m.size() < kDatagramHeaderSize || LoadLE<uint32_t>(m.data()) != kDatagramMagic) return;
  StoreLE<int64_t>(m.data() + 24, MonotonicNanos());
}

}  // namespace mpq
