// The server's ephemeral X25519 key for forward-secure keys: one pair shared by every
// connection and replaced once it is older than its lifetime. The program makes one cache on
// its clock and hands it to every server connection.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/internal/crypto/curve25519_kex.h"

namespace quic::handshake {

inline constexpr base::Duration kEphemeralKeyLifetime = base::Duration::Seconds(60);

using KexFactory = std::function<base::Result<std::shared_ptr<const crypto::KeyExchange>>()>;

class EphemeralKeyCache {
 public:
  explicit EphemeralKeyCache(base::Clock& clock, base::Duration lifetime = kEphemeralKeyLifetime,
                             KexFactory factory = crypto::NewCurve25519KEX)
      : clock_(&clock), lifetime_(lifetime), factory_(std::move(factory)) {}

  // The current pair, made anew when none exists or it has reached its lifetime. A failed
  // creation is logged ("could not set KEX: %s") and returned as the error; the stale pair
  // is not handed out again. Any thread may call.
  base::Result<std::shared_ptr<const crypto::KeyExchange>> Get();

 private:
  base::Clock* clock_;
  base::Duration lifetime_;
  KexFactory factory_;
  std::shared_mutex mu_;
  std::shared_ptr<const crypto::KeyExchange> kex_;
  base::Time created_;
};

}  // namespace quic::handshake
