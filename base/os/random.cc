/*
 * Fills a buffer from getrandom, asking again after a short result or an interrupting signal until
 * all n bytes are there.
 */
#include "base/os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base::os {

Error RandomBytes(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = getrandom(p + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(k);
  }
  return {};
}

}  // namespace base::os
