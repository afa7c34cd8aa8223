// The question name and the A/AAAA addresses of a DNS reply (RFC 1035), for the lists of
// names and addresses that are accelerated. Every read is bounds-checked: a malformed reply
// gives an error, never a wrong address.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::sniff {

struct DNSReply {
  std::string name;
  // 4 bytes per A record, 16 per AAAA record, copied out of the message.
  std::vector<base::Bytes> addresses;
};

base::Result<DNSReply> SniffDNSReply(base::ByteSpan msg);

}  // namespace corvane::sniff
