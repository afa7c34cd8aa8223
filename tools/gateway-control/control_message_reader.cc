/*
 * Cuts a byte stream into length-prefixed messages using two buffers: raw_ holds the last source
 * read, msg_ one message with its prefix. Read drains msg_ and calls NextMessage when it is used
 * up, which pulls bytes through ReadFull and Fill. Peek and ReadFull bypass msg_, so they see what
 * follows the message held there.
 */
#include "tools/gateway-control/control_message_reader.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace gwcontrol {

ControlMessageReader::ControlMessageReader(ControlByteSource& src, size_t maxMessage)
    : src_(src), max_(maxMessage) {}

// Overwrites raw_, so callers come here only when rpos_ equals rlen_. Refusing an empty read keeps
// ReadFull from looping without progress.
base::Error ControlMessageReader::Fill() {
  auto n = src_.ReadSome(raw_, sizeof raw_);
  if (!n.ok()) return n.error();
  if (*n == 0) return base::Error::New("read returned no bytes");
  rpos_ = 0;
  rlen_ = *n;
  return {};
}

base::Error ControlMessageReader::Peek(uint8_t& b) {
  if (rpos_ == rlen_) {
    if (base::Error e = Fill()) return e;
  }
  b = raw_[rpos_];
  return {};
}

base::Error ControlMessageReader::ReadFull(uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (rpos_ == rlen_) {
      if (base::Error e = Fill()) {
        return e.IsEOF() && done > 0 ? base::Error::UnexpectedEOF() : e;
      }
    }
    const size_t k = std::min(n - done, rlen_ - rpos_);
    std::memcpy(p + done, raw_ + rpos_, k);
    rpos_ += k;
    done += k;
  }
  return {};
}

base::Error ControlMessageReader::NextMessage() {
  msg_.clear();
  mpos_ = 0;
  uint8_t first;
  if (base::Error e = ReadFull(&first, 1)) return e;
  msg_.push_back(first);
  uint64_t len = first;
  if (first >= 128) {
    // From 128 up, the first byte is a negated count of big-endian length bytes: 0xFE gives n = 2,
    // and 0x01 0x2C then gives len 300.
    const int n = -static_cast<int8_t>(first);
    if (n > 8) return base::Error::New("invalid message length");
    uint8_t b[8];
    if (base::Error e = ReadFull(b, static_cast<size_t>(n))) {
      return e.IsEOF() ? base::Error::UnexpectedEOF() : e;
    }
    len = 0;
    for (int i = 0; i < n; ++i) {
      len = (len << 8) | b[i];
      msg_.push_back(b[i]);
    }
  }
  if (len > max_) {
    return base::Errorf("message of %d bytes exceeds the limit of %d", len, max_);
  }
  for (uint64_t left = len; left > 0;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    const size_t at = msg_.size();
    msg_.resize(at + k);
    if (base::Error e = ReadFull(msg_.data() + at, k)) {
      // The prefix is already taken, so even an EOF before the first body byte means a truncated
      // message.
      return e.IsEOF() ? base::Error::UnexpectedEOF() : e;
    }
    left -= k;
  }
  return {};
}

base::Error ControlMessageReader::Read(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (mpos_ == msg_.size()) {
      if (base::Error e = NextMessage()) {
        return e.IsEOF() && done > 0 ? base::Error::UnexpectedEOF() : e;
      }
    }
    const size_t k = std::min(n - done, msg_.size() - mpos_);
    std::memcpy(dst + done, msg_.data() + mpos_, k);
    mpos_ += k;
    done += k;
  }
  return {};
}

}  // namespace gwcontrol
