/*
 * Decides for each destination address whether its flow goes directly or is accelerated. Init
 * installs the matchers, Update uses the domain ones to sort learnt addresses into the dynamic
 * maps, and Match reads the maps and the IP matchers together. StartDNSSniff runs a task that
 * feeds Update from a queue. The matchers and maps are under mu_, the queue and its task under
 * sniffMu_.
 */
#include "mpcore/t2acc_rules.h"

#include <utility>

#include "base/log.h"

namespace corvane::core {

T2AccRules::~T2AccRules() {
  std::lock_guard<std::mutex> l(sniffMu_);
  // Closing comes before joining, since the consumer loops until its queue is closed and drained.
  // It calls Update on this object, so it must end before the members are destroyed. Joining under
  // sniffMu_ cannot deadlock as long as Update takes only mu_.
  if (sniffQueue_) sniffQueue_->Close();
  sniffConsumer_.Join();
}

base::Error T2AccRules::Init(const T2Lists& lists) {
  auto black = ipcidr::Matcher::NewMatcher(lists.T2AccIPPrefixBlacklist);
  if (!black.ok()) return black.error();
  auto white = ipcidr::Matcher::NewMatcher(lists.T2AccIPPrefixWhitelist);
  if (!white.ok()) return white.error();

  auto withMark = [](std::vector<std::string> v) {
    v.push_back(".t2acc");
    return v;
  };
  auto domainBlack = domain::Matcher::NewMatcher(withMark(lists.T2AccDomainBlacklist),
                                                 withMark(lists.T2AccDomainSuffixBlacklist));
  auto domainWhite = domain::Matcher::NewMatcher(withMark(lists.T2AccDomainWhitelist),
                                                 withMark(lists.T2AccDomainSuffixWhitelist));

  // All four matchers are ready by now, so a bad list has already returned without touching the
  // old ones, and Match never sees a mixture. The dynamic maps are kept, with addresses learnt
  // under earlier lists.
  std::unique_lock<std::shared_mutex> l(mu_);
  ipBlacklist_ = std::move(*black);
  ipWhitelist_ = std::move(*white);
  domainBlacklist_ = std::move(domainBlack);
  domainWhitelist_ = std::move(domainWhite);
  return {};
}

void T2AccRules::Update(const std::string& domain, const std::vector<base::net::IP>& ips) {
  LOG_DEBUG("[DNS] %s %v", domain, ips);
  bool black, white;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    black = domainBlacklist_.Match(domain);
    white = domainWhitelist_.Match(domain);
    if (black) {
      // A later name for the same address replaces the earlier one; Match uses the name only in
      // its log line.
      for (const auto& ip : ips) dynamicBlacklist_[DynamicKey(ip)] = domain;
    }
    if (white) {
      for (const auto& ip : ips) dynamicWhitelist_[DynamicKey(ip)] = domain;
    }
  }
  if (black) LOG_INFO("[T2-Rule] Add Dynamic IP Blacklist %s%v", domain, ips);
  if (white) LOG_INFO("[T2-Rule] Add Dynamic IP Whitelist %s%v", domain, ips);
}

bool T2AccRules::Match(const base::net::IP& ip, bool t2On) const {
  if (!t2On) return false;
  const std::string key = DynamicKey(ip);
  std::shared_lock<std::shared_mutex> l(mu_);
  bool whitelisted = false, blacklisted = false;
  if (auto it = dynamicWhitelist_.find(key); it != dynamicWhitelist_.end()) {
    LOG_INFO("[T2-Rule] Match Dynamic IP Whitelist %s[%s]", it->second, key);
    whitelisted = true;
  }
  if (ipWhitelist_.Match(ip.Bytes())) {
    LOG_INFO("[T2-Rule] Match Static IP Whitelist %s", key);
    whitelisted = true;
  }
  if (auto it = dynamicBlacklist_.find(key); it != dynamicBlacklist_.end()) {
    LOG_INFO("[T2-Rule] Match Dynamic IP Blacklist %s[%s]", it->second, key);
    blacklisted = true;
  }
  if (ipBlacklist_.Match(ip.Bytes())) {
    LOG_INFO("[T2-Rule] Match Static IP Blacklist %s", key);
    blacklisted = true;
  }
  // All four tests run without an early return, so each hit is logged. An address in no list goes
  // directly, one only whitelisted is accelerated, and one in both goes directly.
  return !whitelisted || blacklisted;
}

void T2AccRules::StartDNSSniff() {
  auto queue = std::make_shared<base::Chan<proxy::DnsSniffData>>(kDnsSniffQueueRoom);
  std::lock_guard<std::mutex> l(sniffMu_);
  // The new queue goes in before the old one closes, so no reply meets a closed queue.
  proxy::RegisterDNSSniffDataChan(queue);
  if (sniffQueue_) sniffQueue_->Close();
  sniffConsumer_.Join();  // the old consumer hands on what its queue still holds, then ends
  sniffQueue_ = queue;
  // The task holds its own reference to the queue, so it never reads sniffQueue_, which a later
  // start replaces.
  sniffConsumer_ = base::Spawn("t2-dns-sniff", [this, queue] {
    while (auto d = queue->Recv()) Update(d->Domain, d->IPs);
  });
}

}  // namespace corvane::core
