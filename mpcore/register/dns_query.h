// Names of edge gateways to addresses: the system resolver first, then a DNS query of the
// client's own to a fixed resolver. The query is checked before it is sent (every label 1 to
// 63 bytes) and its reply before it is believed (sender, ID, question, bounds of every record).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "mpcore/register/access.h"

namespace corvane::register_ {

// The resolver of the fallback: the CORVANE_DNS_RESOLVER setting ("host" or "host:port").
std::string FallbackResolver();

// The IPv4 addresses of a host (anything from its first ":" on is ignored), as texts.
base::Result<std::vector<std::string>> dnsParse(const std::string& host);
// One A query to `resolver` (port 53 unless it carries one).
base::Result<std::vector<std::string>> queryDNS(const std::string& name,
                                                const std::string& resolver);
// The DNS query message for `name` with the given ID; an error for a name that cannot be put
// into one.
base::Result<std::string> BuildDNSQuery(const std::string& name, uint16_t id);
// The IPv4 addresses of the A records in a reply to `query`.
base::Result<std::vector<std::string>> ParseDNSReply(const std::string& query,
                                                     const std::string& reply);

// Rewrites the edge entries (line type above 0) of PublicInfos and DetectInfos whose host is a
// name into addresses, appending a copy for a second, different address.
base::Error ChangedQDDomainToIP(Access& access);

}  // namespace corvane::register_
