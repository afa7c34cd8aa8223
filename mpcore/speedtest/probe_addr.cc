/*
 * Checks the text of an "ip:port" probe address and reports which part failed; ValidateProbeAddr
 * turns that result into a bool and a warning.
 */
#include "mpcore/speedtest/probe_addr.h"

#include "base/log.h"
#include "base/net/ip.h"

namespace corvane::speedtest {

ProbeAddrCheck CheckProbeAddr(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return ProbeAddrCheck::kFormat;
  const std::string_view ip = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!base::net::IP::Parse(ip)) return ProbeAddrCheck::kIP;
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0')) {
    return ProbeAddrCheck::kPort;
  }
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return ProbeAddrCheck::kPort;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? ProbeAddrCheck::kOk : ProbeAddrCheck::kPort;
}

bool ValidateProbeAddr(const std::string& text) {
  switch (CheckProbeAddr(text)) {
    case ProbeAddrCheck::kOk:
      return true;
    case ProbeAddrCheck::kFormat:
      LOG_WARN("[Metric] AddProbeAddr %v format invalid", text);
      return false;
    case ProbeAddrCheck::kIP:
      LOG_WARN("[Metric] AddProbeAddr %v ip invalid", text);
      return false;
    case ProbeAddrCheck::kPort:
      LOG_WARN("[Metric] AddProbeAddr %v port invalid", text);
      return false;
  }
  return false;
}

}  // namespace corvane::speedtest
