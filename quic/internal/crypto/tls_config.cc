/*
 * Either turns certificate checking off or sets the name to match; other settings keep their
 * defaults.
 */
#include "quic/internal/crypto/tls_config.h"

namespace quic::crypto {

std::shared_ptr<TLSConfig> NewClientTLSConfig(const std::string& gateway_domain) {
  auto c = std::make_shared<TLSConfig>();
  if (gateway_domain.empty()) {
    c->InsecureSkipVerify = true;
  } else {
    c->ServerName = gateway_domain;
  }
  return c;
}

}  // namespace quic::crypto
