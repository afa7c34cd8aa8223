// Reads a connection one whole message of the value encoding at a time, for the decoder. The
// length prefix is checked against a limit before anything is kept, and the body is taken as
// its bytes arrive, in reads of at most kChunk: memory follows the bytes received, never a
// declared length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "mpcore/proxy/stream_header.h"

namespace gwcontrol {

// The source a message is cut from: a connection, or bytes in memory (tests, fuzzing).
class ControlByteSource {
 public:
  virtual ~ControlByteSource() = default;
  // At least one byte and at most n; EOF at the end.
  virtual base::Result<size_t> ReadSome(uint8_t* p, size_t n) = 0;
};

class ConnByteSource final : public ControlByteSource {
 public:
  explicit ConnByteSource(base::net::Conn& c) : c_(c) {}
  base::Result<size_t> ReadSome(uint8_t* p, size_t n) override { return c_.Read(p, n); }

 private:
  base::net::Conn& c_;
};

class ControlMessageReader final : public corvane::proxy::FieldReader {
 public:
  static constexpr size_t kChunk = 4096;

  ControlMessageReader(ControlByteSource& src, size_t maxMessage);

  // The decoder's read function: exactly n bytes of the current message, the next message
  // taken whole first when the current one is used up. EOF when the input ended between
  // messages, unexpected EOF inside one; "message of %d bytes exceeds the limit of %d" and
  // "invalid message length" for prefixes it refuses.
  base::Error Read(uint8_t* dst, size_t n);
  // Raw bytes outside any message (the stream header), from what has arrived.
  base::Error ReadFull(uint8_t* p, size_t n) override;
  // The next raw byte without taking it; EOF at the end.
  base::Error Peek(uint8_t& b);

  // The largest message buffer held so far (tests).
  size_t Held() const { return msg_.capacity(); }

 private:
  base::Error Fill();
  base::Error NextMessage();

  ControlByteSource& src_;
  const size_t max_;
  uint8_t raw_[kChunk];
  size_t rpos_ = 0, rlen_ = 0;
  base::Bytes msg_;
  size_t mpos_ = 0;
};

}  // namespace gwcontrol
