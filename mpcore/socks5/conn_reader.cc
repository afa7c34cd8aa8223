/*
 * Repeats the connection's short reads until the requested count is filled; a count of zero
 * succeeds without reading.
 */
#include "mpcore/socks5/conn_reader.h"

namespace corvane::socks5 {

base::Error ConnReader::ReadFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c_.Read(p + got, n - got);
    if (!r.ok()) {
      if (r.error().IsEOF() && got > 0) return base::Error::UnexpectedEOF();
      return r.error();
    }
    got += *r;
  }
  return {};
}

}  // namespace corvane::socks5
