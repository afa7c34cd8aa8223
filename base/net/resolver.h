// Name resolution through the system resolver (getaddrinfo). Numeric hosts are parsed without
// asking it.
#pragma once

#include <string_view>
#include <vector>

#include "base/net/ip.h"

namespace base::net {

// Every address of `host`, in the resolver's order.
Result<std::vector<IP>> LookupIP(std::string_view host);
// "host:port" with the host resolved to its first address.
Result<UDPAddr> ResolveAddr(std::string_view hostport);

}  // namespace base::net
