// The T2 acceleration lists: with the T2 switch on, only destinations that the lists admit are
// accelerated; every other accelerated-road flow goes directly from the local machine.
//
// Admission is per destination address: static IP-prefix lists, and static domain lists applied
// to the names learnt at run time (the gateway's LookupIP answers, sniffed DNS replies), which
// feed two dynamic address -> name maps. An address is accelerated only when it is whitelisted
// (statically or dynamically) and blacklisted in neither way.
//
// Init runs before flows are dialled; Update and Match are called from any number of flow tasks
// and the sniff consumer at once. The dynamic maps only grow for the object's life.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/net/ip.h"
#include "base/task.h"
#include "mpcore/common/domain/matcher.h"
#include "mpcore/common/ipcidr/matcher.h"
#include "mpcore/proxy/packet_conn.h"

namespace corvane::core {

// The six static lists of the proxy-layer configuration.
struct T2Lists {
  std::vector<std::string> T2AccIPPrefixBlacklist;
  std::vector<std::string> T2AccIPPrefixWhitelist;
  std::vector<std::string> T2AccDomainBlacklist;
  std::vector<std::string> T2AccDomainWhitelist;
  std::vector<std::string> T2AccDomainSuffixBlacklist;
  std::vector<std::string> T2AccDomainSuffixWhitelist;
};

// Room of the DNS sniff queue; the proxy layer drops (and warns about) replies beyond it.
inline constexpr size_t kDnsSniffQueueRoom = 100;

class T2AccRules {
 public:
  T2AccRules() = default;
  // Ends the sniff consumer (closes its queue and joins it).
  ~T2AccRules();
  T2AccRules(const T2AccRules&) = delete;
  T2AccRules& operator=(const T2AccRules&) = delete;

  // Builds the four matchers; ".t2acc" joins each domain list, so that name and every name
  // under it hit both. An entry of an IP list that is neither a prefix nor an address fails
  // with the matcher's error and leaves the previous matchers in place.
  base::Error Init(const T2Lists& lists);

  // Adds the name's addresses to the dynamic blacklist and/or whitelist, as the domain
  // matchers say (the two tests are independent).
  void Update(const std::string& domain, const std::vector<base::net::IP>& ips);

  // True when a flow to `ip` is to be sent directly: never with the switch off; otherwise
  // unless the address is whitelisted and not blacklisted.
  bool Match(const base::net::IP& ip, bool t2On) const;

  // Makes a new sniff queue, installs it in the proxy layer (which switches sniffing on) and
  // starts its consumer. A previous queue is closed, so its consumer ends.
  void StartDNSSniff();

 private:
  // The key of the dynamic maps: dotted for IPv4 in either byte form.
  static std::string DynamicKey(const base::net::IP& ip) { return ip.String(); }

  mutable std::shared_mutex mu_;  // guards everything below
  ipcidr::Matcher ipBlacklist_;
  ipcidr::Matcher ipWhitelist_;
  domain::Matcher domainBlacklist_;
  domain::Matcher domainWhitelist_;
  std::unordered_map<std::string, std::string> dynamicBlacklist_;  // address text -> name
  std::unordered_map<std::string, std::string> dynamicWhitelist_;

  std::mutex sniffMu_;  // guards the two below; serialises starts and the destructor
  std::shared_ptr<base::Chan<proxy::DnsSniffData>> sniffQueue_;
  base::Task sniffConsumer_;
};

}  // namespace corvane::core
