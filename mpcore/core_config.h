// The client core's configuration, one record per core start: the authentication, the
// proxy-layer settings the core reads, the transport pool's settings and the report callback.
// Credentials (Token, KeyID, CipherText, Signature, AuthCode, QuindleToken, EncryptSign) never
// reach a log line: the record prints its nested records as references only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "mpcore/transport/transport_config.h"

namespace corvane::core {

// The monitoring report callback (topic, endpoint, message); the core passes an empty topic
// and endpoint so the sender's defaults apply.
using SendMessageFunc = std::function<base::Error(
    const std::string& topic, const std::string& endpoint, const std::string& message)>;

struct TcpConfig {
  bool Direct = false;
};

struct UdpConfig {
  bool Direct = false;
  bool DNSDirect = false;
  bool EnableDatagram = false;
  int MaxDist = 0;         // frames
  base::Duration Timeout;  // batching wait
  int MaxSndBuffer = 0;    // bytes
  int ProbePort = 0;       // carried, not read by the core
};

// The proxy-layer settings.
struct ProxyConfig {
  std::optional<core::TcpConfig> TcpConfig;
  std::optional<core::UdpConfig> UdpConfig;
  base::Duration MaxReconnectTimeout;  // 0: without limit
  bool T2Acc = false;
  std::string T2Out;
  std::string T2APP;
  std::vector<std::string> T2AccDomainBlacklist;
  std::vector<std::string> T2AccDomainSuffixBlacklist;
  std::vector<std::string> T2AccDomainWhitelist;
  std::vector<std::string> T2AccDomainSuffixWhitelist;
  std::vector<std::string> T2AccIPPrefixBlacklist;
  std::vector<std::string> T2AccIPPrefixWhitelist;
  bool Quindle = false;
  std::string QuindleGW;
  std::string QuindleToken;
  std::string AuthCode;
  bool PPv2 = false;
  bool TOA = false;
  std::string RealAddr;
  bool EnableObfuscated = false;
  std::string EncryptSign;
  std::string BindIfName;  // carried, not read by the core
};

struct PaaSConfig {
  std::string Token;
};

struct PradexConfig {
  std::string KeyID;
  std::string CipherText;
  std::string Signature;
};

struct Config {
  int Mode = 0;  // 0 token, 2 private credentials, other: no authentication
  core::PaaSConfig PaaSConfig;
  core::PradexConfig PradexConfig;
  core::ProxyConfig ProxyConfig;
  transport::Config TransportConfig;
  SendMessageFunc ReportVarnel;
};

}  // namespace corvane::core
