// Runs a libFuzzer entry point over seeded random inputs, so every ordinary build (and the
// sanitizer builds in CI) exercises the fuzz targets without clang's libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  std::mt19937_64 rng(0x636f7276616e65ULL);
  std::vector<uint8_t> buf;
  for (long i = 0; i < iterations; ++i) {
    size_t len = rng() % (i % 16 == 0 ? 4096 : 96);
    buf.resize(len);
    // Bias towards small byte values so length and type fields hit interesting ranges.
    for (auto& b : buf) b = (rng() % 4 == 0) ? static_cast<uint8_t>(rng() % 8) : static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("%ld inputs ran\n", iterations);
  return 0;
}
