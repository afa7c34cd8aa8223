/*
 * Serves one shared key exchange while it is younger than the lifetime, and otherwise replaces it
 * under the exclusive lock.
 */
#include "quic/internal/handshake/ephemeral_key_cache.h"

#include <mutex>

#include "base/log.h"

namespace quic::handshake {

base::Result<std::shared_ptr<const crypto::KeyExchange>> EphemeralKeyCache::Get() {
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (kex_ && clock_->Now() - created_ < lifetime_) return kex_;
  }
  std::unique_lock<std::shared_mutex> l(mu_);
  base::Time now = clock_->Now();
  // Another thread may have renewed the pair between the two locks, so its age is checked again.
  if (kex_ && now - created_ < lifetime_) return kex_;
  auto made = factory_();
  if (!made.ok() || !*made) {
    base::Error err = made.ok() ? base::Error::New("key exchange: no key made") : made.error();
    LOG_ERROR("could not set KEX: %s", err);
    return err;
  }
  kex_ = *made;
  created_ = now;
  return kex_;
}

}  // namespace quic::handshake
