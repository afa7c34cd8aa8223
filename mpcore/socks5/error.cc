#include "mpcore/socks5/error.h"

#include "base/format.h"

namespace corvane::socks5 {

// The code rides in the error so that callers match on it, not on the text.
base::Error SocksError(uint8_t code) {
  return base::Error::Make(base::ErrorKind::kPlain, base::Sprintf("SOCKS error: %d", code), code,
                           "socks5");
}

std::optional<uint8_t> SocksErrorCode(const base::Error& e) {
  if (!e || e.Detail() != "socks5") return std::nullopt;
  return static_cast<uint8_t>(e.Code());
}

base::Error ErrAuthFailed() { return BASE_SHARED_ERROR(base::Error::New("auth failed")); }

}  // namespace corvane::socks5
