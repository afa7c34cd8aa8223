// The transport settings of one core start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/config.h"

namespace quic::crypto {
struct TLSConfig;
}

namespace corvane::transport {

struct Config {
  // Sessions one speed mode keeps; at least 1.
  int SessionNum = 1;
  // Gateway "host:port" texts; every session dials all of them and the first is the pool key.
  std::vector<std::string> MultipathServer;
  // Start attempts of the instance, 0 without limit (not read by the pool).
  int MaxRetryTimes = 0;
  // Priority-based scheduler variants for Bonding and FastSwitching.
  bool EnablePriority = false;
  std::shared_ptr<const quic::crypto::TLSConfig> TlsConfig;
  // The template of every session's QUIC settings.
  std::shared_ptr<const quic::Config> QuicConfig;
};

// Refuses an empty gateway list and SessionNum below 1 (the pool needs a key and a slot).
base::Error CheckConfig(const Config& config);

// Run once at start, before the configuration is shared: fills absent TLS settings (certificate
// verification on) and absent QUIC settings (handshake time-out 5 s, idle time-out 30 s,
// keep-alive and path creation on). Refuses an empty gateway list and SessionNum below 1.
base::Error FillDefaults(Config& config);

}  // namespace corvane::transport
