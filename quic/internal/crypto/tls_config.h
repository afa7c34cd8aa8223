// The TLS settings a connection's crypto setup receives: how the server's certificate is
// checked on the client, and the certificates a server presents.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

namespace quic::crypto {

struct TLSCertificate {
  std::vector<base::Bytes> Chain;  // DER, leaf first
  base::Bytes PrivateKey;          // PEM or DER
};

struct TLSConfig {
  // No chain check at all. The client core sets it when no gateway domain is configured.
  bool InsecureSkipVerify = false;
  // The name the leaf must match; empty: the host name of the dial.
  std::string ServerName;
  // Trust anchors as DER certificates; none: the system's roots.
  std::optional<std::vector<base::Bytes>> RootCAs;
  // The validation time; none: the current time.
  std::function<base::WallTime()> Time;
  std::vector<TLSCertificate> Certificates;
};

// The client's settings for a gateway: with no domain the certificate is not checked (kept for
// the gateways deployed without names; the check warns each time it is skipped), otherwise
// the leaf must match the domain. Roots are the system's.
std::shared_ptr<TLSConfig> NewClientTLSConfig(const std::string& gateway_domain);

}  // namespace quic::crypto
