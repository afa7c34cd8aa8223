// Compiled match keys: the texts of a rule's key are parsed once, when the rule is added, into
// prefixes, port ranges and a protocol number that a flow's Metadata is tested against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/net/ip_net.h"
#include "mpcore/rule/metadata.h"
#include "mpcore/rule/native_rule.h"

namespace corvane::rule {

// start and end 0: no range.
struct PortRange {
  uint16_t start = 0;
  uint16_t end = 0;
};
BASE_GO_RECORD(PortRange, start, end)

struct InnerMatchKey {
  std::optional<base::net::IPNet> srcIPNet;
  PortRange srcRange;
  std::optional<base::net::IPNet> dstIPNet;
  PortRange dstRange;
  uint8_t protocol = 0;
};
BASE_GO_RECORD(InnerMatchKey, srcIPNet, srcRange, dstIPNet, dstRange, protocol)

// One port ("80") or "first-last" read like Go's Sscanf("%d-%d") into 16-bit values, trailing
// text ignored. Errors of the second form read "parse sport err: ..." for either direction.
base::Result<PortRange> parsePortRange(std::string_view text);
// Refuses a zero start or end, an end of 65535 and an end below the start.
bool rulePortRangeValid(PortRange r);
// A bare address stands for its host: "/32" for IPv4, "/128" for IPv6.
base::Result<std::optional<base::net::IPNet>> parseIPCIDR(std::string_view text);
base::Result<InnerMatchKey> origRule2InnerMatchKey(const NativeRuleMatch& key);

// The texts compared by the duplicate and query tests.
std::string convertIPCIDR(std::string_view text);
std::string convertPortRange(std::string_view text);

// Whether the key accepts the flow; a condition whose flow value is missing or zero passes.
bool match(const InnerMatchKey& key, const Metadata& m);

}  // namespace corvane::rule
