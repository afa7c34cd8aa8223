/*
 * Checks a transport configuration and fills in its TLS and QUIC parts where they are absent. The
 * check runs before the filling, so a configuration that fails it is left unchanged.
 */
#include "mpcore/transport/transport_config.h"

#include "base/format.h"
#include "base/time.h"
#include "quic/internal/crypto/tls_config.h"

namespace corvane::transport {

base::Error CheckConfig(const Config& config) {
  if (config.MultipathServer.empty()) {
    return base::Error::New("transport config: no gateway address (MultipathServer is empty)");
  }
  if (config.SessionNum < 1) {
    return base::Error::New(
        base::Sprintf("transport config: SessionNum %d is below 1", config.SessionNum));
  }
  return {};
}

base::Error FillDefaults(Config& config) {
  if (base::Error err = CheckConfig(config)) return err;
  if (!config.TlsConfig) config.TlsConfig = std::make_shared<const quic::crypto::TLSConfig>();
  // A QuicConfig the caller supplied is kept whole; these values are not merged into its fields.
  if (!config.QuicConfig) {
    auto q = std::make_shared<quic::Config>();
    q->HandshakeTimeout = base::Duration::Seconds(5);
    q->IdleTimeout = base::Duration::Seconds(30);
    q->KeepAlive = true;
    q->CreatePaths = true;
    config.QuicConfig = std::move(q);
  }
  return {};
}

}  // namespace corvane::transport
