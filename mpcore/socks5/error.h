// The SOCKS5 package's error values: a reply code of RFC 1928 as an error, and the fixed
// authentication failure.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace corvane::socks5 {

// Reply codes the package produces.
inline constexpr uint8_t kErrCommandNotSupported = 7;
inline constexpr uint8_t kErrAddressNotSupported = 8;

// "SOCKS error: N"; SocksErrorCode gives N back.
base::Error SocksError(uint8_t code);
std::optional<uint8_t> SocksErrorCode(const base::Error& e);
// "auth failed"
base::Error ErrAuthFailed();

}  // namespace corvane::socks5
