// A static set of byte strings stored as a level-order (LOUDS) trie: one bit per node for
// "a key ends here", the trie shape as a bit sequence (a 0 per edge, a 1 closing each node),
// the edge bytes, and rank/select indexes over the shape. It costs a few bits per character
// and a lookup walks the key once without allocating.
//
// A key whose edge byte is the suffix mark (0x0D) ends a suffix: a lookup that meets that
// label on its way answers true at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::domain {

inline constexpr uint8_t kSuffixMark = 0x0D;

class succinctSet {
 public:
  succinctSet() = default;
  // Keys sorted ascending by bytes, without repeats.
  static succinctSet newSuccinctSet(const std::vector<std::string>& keys);

  bool Has(std::string_view key) const;

 private:
  bool Bit(const std::vector<uint64_t>& bits, size_t i) const {
    return i / 64 < bits.size() && (bits[i / 64] >> (i % 64)) & 1;
  }
  size_t countZeros(size_t p) const;     // zeros in positions [0, p)
  size_t selectIthOne(size_t k) const;   // position of the k-th 1 (from 0)
  void indexSelect32R64();

  std::vector<uint64_t> leaves_, labelBitmap_;
  std::vector<uint8_t> labels_;
  std::vector<int32_t> ranks_, selects_;
  bool empty_ = true;
};

}  // namespace corvane::domain
