// Validation of probe addresses from the front end and the registration ("ip:port").
#pragma once

#include <string>
#include <string_view>

namespace corvane::speedtest {

enum class ProbeAddrCheck { kOk, kFormat, kIP, kPort };

// Splits at the first ':', so only IPv4 addresses pass. The port is plain decimal digits from
// 0 to 65535 without a sign or a leading zero: the rules engine compares probe addresses as
// text with the flow's "ip:port", so "080" would never match a flow to port 80.
ProbeAddrCheck CheckProbeAddr(std::string_view text);

// Logs the warning of a failed check and returns false; true for a valid address.
bool ValidateProbeAddr(const std::string& text);

}  // namespace corvane::speedtest
