// Byte reader and writer shared by every codec. The reader works over borrowed memory and
// reports the end of data the way the codecs expect: a single-byte read at the end gives EOF;
// a multi-byte read that runs short gives unexpected EOF (or EOF when nothing was there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : data_(data) {}
  ByteReader(const uint8_t* data, size_t len) : data_(data, len) {}

  // Bytes not yet read.
  size_t Len() const { return data_.size() - pos_; }
  size_t Pos() const { return pos_; }
  size_t Size() const { return data_.size(); }
  ByteSpan Rest() const { return data_.subspan(pos_); }
  const uint8_t* Current() const { return data_.data() + pos_; }

  // One byte, or EOF with nothing consumed.
  bool ReadByte(uint8_t& out) {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  Result<uint8_t> ReadByte() {
    uint8_t b;
    if (!ReadByte(b)) return Error::EOF_();
    return b;
  }
  // Steps back one byte after a successful read.
  Error UnreadByte() {
    if (pos_ == 0) return Error::New("bytes.Reader.UnreadByte: at beginning of string");
    --pos_;
    return {};
  }
  bool PeekByte(uint8_t& out) const {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_];
    return true;
  }

  // Exactly n bytes into dst. Short: EOF when nothing was left, unexpected EOF otherwise;
  // the bytes that were there are consumed.
  Error ReadFull(uint8_t* dst, size_t n) {
    size_t have = Len();
    if (have < n) {
      if (have) std::memcpy(dst, data_.data() + pos_, have);
      pos_ = data_.size();
      return have == 0 ? Error::EOF_() : Error::UnexpectedEOF();
    }
    if (n) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  // A view of the next n bytes, consumed; fails like ReadFull.
  Result<ByteSpan> ReadSpan(size_t n) {
    size_t have = Len();
    if (have < n) {
      pos_ = data_.size();
      return have == 0 ? Error::EOF_() : Error::UnexpectedEOF();
    }
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Skips up to n bytes; false when fewer were left (then all are skipped).
  bool Skip(size_t n) {
    if (Len() < n) {
      pos_ = data_.size();
      return false;
    }
    pos_ += n;
    return true;
  }
  void Seek(size_t pos) { pos_ = pos > data_.size() ? data_.size() : pos; }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

// Appends to a growable buffer it does not own. Writers never fail.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(&out) {}

  void WriteByte(uint8_t b) { out_->push_back(b); }
  void Write(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  void Write(ByteSpan s) { Write(s.data(), s.size()); }
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  size_t Len() const { return out_->size(); }
  Bytes& Buffer() { return *out_; }

 private:
  Bytes* out_;
};

// Lower-case hexadecimal without separators, and its inverse (false on odd length or a bad digit).
std::string HexEncode(ByteSpan data);
bool HexDecode(std::string_view hex, Bytes& out);

}  // namespace base
