/*
 * Builds the trie level by level and looks names up in it. Nodes are numbered in breadth-first
 * order and edges in the same order, so edge k, counted from 0, leads to node k + 1. Has goes down
 * with countZeros, which gives the child's number, and selectIthOne, which finds where the child's
 * edges begin. Both need the indexes that indexSelect32R64 makes once the bitmap is complete.
 */
#include "mpcore/common/domain/succinct_set.h"

#include <array>
#include <bit>

namespace corvane::domain {

namespace {

void SetBit(std::vector<uint64_t>& bits, size_t i) {
  if (bits.size() <= i / 64) bits.resize(i / 64 + 1, 0);
  bits[i / 64] |= uint64_t{1} << (i % 64);
}

// For every byte value, the position of its j-th set bit (8 when it has fewer).
const std::array<std::array<uint8_t, 8>, 256>& SelectInByte() {
  static const auto table = [] {
    std::array<std::array<uint8_t, 8>, 256> t{};
    for (int v = 0; v < 256; ++v) {
      int j = 0;
      for (int b = 0; b < 8; ++b) {
        if (v >> b & 1) t[v][j++] = static_cast<uint8_t>(b);
      }
      for (; j < 8; ++j) t[v][j] = 8;
    }
    return t;
  }();
  return table;
}

// Position of the i-th set bit of w (i below popcount(w)).
int SelectInWord(uint64_t w, int i) {
  int base = 0;
  int low = std::popcount(static_cast<uint32_t>(w));
  if (i >= low) {
    i -= low;
    w >>= 32;
    base += 32;
  }
  int quarter = std::popcount(static_cast<uint16_t>(w));
  if (i >= quarter) {
    i -= quarter;
    w >>= 16;
    base += 16;
  }
  int byte = std::popcount(static_cast<uint8_t>(w));
  if (i >= byte) {
    i -= byte;
    w >>= 8;
    base += 8;
  }
  return base + SelectInByte()[w & 0xff][i];
}

}  // namespace

succinctSet succinctSet::newSuccinctSet(const std::vector<std::string>& keys) {
  succinctSet ss;
  if (keys.empty()) return ss;
  ss.empty_ = false;
  struct qElt {
    size_t s, e, col;
  };
  std::vector<qElt> queue{{0, keys.size(), 0}};
  size_t lIdx = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    // A copy, because push_back below may move the queue's storage.
    qElt elt = queue[i];
    // Sorting puts a key that ends at this node first in its range; stepping past it keeps the
    // reads at elt.col below inside longer keys.
    if (elt.col == keys[elt.s].size()) {
      SetBit(ss.leaves_, i);
      ++elt.s;
    }
    for (size_t j = elt.s; j < elt.e;) {
      size_t from = j;
      uint8_t c = keys[from][elt.col];
      while (j < elt.e && static_cast<uint8_t>(keys[j][elt.col]) == c) ++j;
      queue.push_back({from, j, elt.col + 1});
      ss.labels_.push_back(c);
      ++lIdx;  // a 0 bit
    }
    SetBit(ss.labelBitmap_, lIdx++);
  }
  ss.indexSelect32R64();
  return ss;
}

void succinctSet::indexSelect32R64() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  int32_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint64_t word = labelBitmap_[w];
    for (int b = 0; b < 64; ++b) {
      if (word >> b & 1) {
        if (ones % 32 == 0) selects_.push_back(static_cast<int32_t>(w * 64 + b));
        ++ones;
      }
    }
  }
  ranks_[labelBitmap_.size()] = ones;
}

size_t succinctSet::countZeros(size_t p) const {
  size_t w = p / 64, r = p % 64;
  size_t ones = static_cast<size_t>(ranks_[w]);
  if (r != 0) ones += std::popcount(labelBitmap_[w] & ((uint64_t{1} << r) - 1));
  return p - ones;
}

size_t succinctSet::selectIthOne(size_t k) const {
  // The sample gives the word of a 1 at or before the k-th: for k = 40, that of number 32. ranks_
  // then leads to the right word.
  size_t w = static_cast<size_t>(selects_[k / 32]) / 64;
  while (w + 1 < ranks_.size() && static_cast<size_t>(ranks_[w + 1]) <= k) ++w;
  return w * 64 + SelectInWord(labelBitmap_[w], static_cast<int>(k - ranks_[w]));
}

bool succinctSet::Has(std::string_view key) const {
  if (empty_) return false;
  size_t node = 0, bm = 0;
  for (unsigned char c : key) {
    for (;; ++bm) {
      if (Bit(labelBitmap_, bm)) return false;
      // Exactly node 1 bits precede this node's edges, so bm - node counts the 0s before bm, which
      // is the label's index.
      uint8_t l = labels_[bm - node];
      if (l == kSuffixMark) return true;
      if (l == c) break;
    }
    // Keys "a" and "ab" give the bits 0 1 0 1 1: matching 'a' at bm 0 makes node 1 and bm 2, the
    // edge 'b'.
    node = countZeros(bm + 1);
    bm = selectIthOne(node - 1) + 1;
  }
  if (Bit(leaves_, node)) return true;
  // The name is used up, but a mark edge here still matches: ".q.r" under the suffix "q.r".
  for (;; ++bm) {
    if (Bit(labelBitmap_, bm)) return false;
    if (labels_[bm - node] == kSuffixMark) return true;
  }
}

}  // namespace corvane::domain
