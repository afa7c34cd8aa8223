// Reader adapters for the address codec: a connection read to the full count, and a buffer.
#pragma once

#include "base/net/conn.h"
#include "mpcore/socks5/addr.h"

namespace corvane::socks5 {

class ConnReader final : public Reader {
 public:
  explicit ConnReader(base::net::Conn& c) : c_(c) {}
  // EOF when nothing came, unexpected EOF when the stream ended inside the count.
  base::Error ReadFull(uint8_t* p, size_t n) override;

 private:
  base::net::Conn& c_;
};

class SpanReader final : public Reader {
 public:
  explicit SpanReader(base::ByteSpan b) : r_(b) {}
  base::Error ReadFull(uint8_t* p, size_t n) override { return r_.ReadFull(p, n); }

 private:
  base::ByteReader r_;
};

}  // namespace corvane::socks5
