// Source-address tokens: the server hands the client a sealed record of its address and the
// time, and later accepts a hello only when the client brings back a token it can open whose
// address is the client's own and that is young enough.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/net/ip.h"
#include "base/time.h"
#include "quic/internal/crypto/gcm_cipher.h"

namespace quic::handshake {

// Seals and opens opaque token data.
class StkSource {
 public:
  virtual ~StkSource() = default;
  virtual base::Result<base::Bytes> DecodeToken(base::ByteSpan token) const = 0;
  virtual base::Result<base::Bytes> NewToken(base::ByteSpan data) const = 0;
};

inline constexpr size_t kStkSecretLength = 32;

// AES-128-GCM with a 16-byte nonce; the key is derived from `secret` with HKDF-SHA256 (no
// salt, info "QUIC source address token key"). A token is the 16 nonce bytes followed by the
// sealed data. Without a secret, 32 bytes come from the secure random source, so tokens stay
// valid only for the process; a setting may supply one so that several servers share tokens.
// The secret is never logged.
base::Result<std::shared_ptr<const StkSource>> NewStkSource(
    std::optional<std::array<uint8_t, kStkSecretLength>> secret = std::nullopt);

// What a token tells about its client.
struct Cookie {
  std::string RemoteAddr;   // the IP's text form for UDP, the address text otherwise
  base::WallTime SentTime;  // when the token was made (whole seconds)
};

// The record inside a token, DER-encoded as SEQUENCE { OCTET STRING, INTEGER }.
struct TokenRecord {
  base::Bytes Data;
  int64_t Timestamp = 0;  // Unix seconds
};
base::Bytes MarshalTokenRecord(const TokenRecord& t);
// Fails on anything but one well-formed record; bytes after it: "rest when unpacking token: %d".
base::Result<TokenRecord> UnmarshalTokenRecord(base::ByteSpan der);

class CookieGenerator {
 public:
  CookieGenerator(std::shared_ptr<const StkSource> source, base::Clock& clock)
      : source_(std::move(source)), clock_(&clock) {}

  // A token for the client's IP (the port is not kept), stamped with the current wall time.
  base::Result<base::Bytes> NewToken(const base::net::UDPAddr& addr) const;
  // An empty token gives no cookie and no error.
  base::Result<std::optional<Cookie>> DecodeToken(base::ByteSpan token) const;

 private:
  std::shared_ptr<const StkSource> source_;
  base::Clock* clock_;
};

// Decides whether a decoded token proves the client's address; `cookie` is none for a hello
// without a token.
using AcceptSTKCallback =
    std::function<bool(const base::net::UDPAddr& remote, const std::optional<Cookie>& cookie)>;

inline constexpr base::Duration kDefaultTokenLifetime = base::Duration::Hours(24);

// The check a server uses unless it is given another: accepts only a cookie whose address is
// the client's IP and whose age on `clock` lies in
// [0, max_age]. No cookie, a token from the future or an older one is refused.
AcceptSTKCallback NewAddressCookieCheck(base::Clock& clock,
                                        base::Duration max_age = kDefaultTokenLifetime);

}  // namespace quic::handshake
