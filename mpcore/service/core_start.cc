/*
 * Fills a client configuration in place until the service loop can run on it. StartCore calls
 * PrepareCore, which registers through doRegister when no token is present, then sets the
 * scheduler fields in parseEnhancedMode and checks the congestion-control name last. doRegister
 * passes the access points it receives to configureServerAddress for the gateway fields. The steps
 * share their results through cfg, and an error ends the chain with the fields written so far left
 * in place.
 */
#include "mpcore/service/core_start.h"

#include <pthread.h>

#include <charconv>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/logger.h"
#include "base/net/resolver.h"
#include "mpcore/accstart/int16_text.h"
#include "mpcore/accstart/registration.h"
#include "mpcore/cmd/version.h"
#include "mpcore/register/config_query.h"
#include "mpcore/register/controller_endpoints.h"
#include "mpcore/register/register.h"
#include "mpcore/service/send_message.h"
#include "mpcore/utils/cache_service.h"
#include "mpcore/utils/mask.h"
#include "mpcore/utils/settings.h"

namespace corvane::service {
namespace {

// The match is exact and case-sensitive: "bbr" passes, "BBR" does not. The empty name is in the
// list, so an unset algorithm passes.
bool ValidCongestionControl(const std::string& cc) {
  static const char* kNames[] = {"", "bbr", "none", "olia", "cubic", "bbr-normal"};
  for (const char* n : kNames) {
    if (cc == n) return true;
  }
  return false;
}

}  // namespace

// Tells whether the interfaces carry differing priorities by comparing them with the first
// non-zero one. An item without a number counts as 64, so "eth0,eth1:64" gives false and
// "eth0,eth1:10" gives true.
bool isEnablePathPriority(const std::string& ifNames) {
  int64_t reference = 0;
  for (const std::string& item : utils::SplitOn(ifNames, ',')) {
    if (item.empty()) continue;
    std::vector<std::string> parts = utils::SplitOn(item, ':');
    if (parts.size() >= 3) continue;
    int64_t prio = 64;
    if (parts.size() == 2 && !parts[1].empty()) {
      int16_t v = 0;
      (void)accstart::ParseInt16(parts[1], v);  // a bad text counts as 0, a big one as the bound
      prio = v;
    }
    // 0 doubles as "no reference yet": in "eth0:0,eth1:5,eth2:7" the 0 is passed over, 5 becomes
    // the reference and 7 gives true.
    if (reference == 0) {
      reference = prio;
      continue;
    }
    if (prio != reference) return true;
  }
  return false;
}

// EnablePrioritySched is settled before the switch because the cases choose by it, and it stays
// set when the mode is refused. CheckLatestRTT and EnableEnhancedDatagram are only turned on here,
// so a true already in cfg survives a mode that does not set them.
base::Error parseEnhancedMode(cmd::ClientConfig& cfg, int64_t mode) {
  cfg.EnablePrioritySched = isEnablePathPriority(cfg.AggregatedIfNames);
  const bool prio = cfg.EnablePrioritySched;
  switch (mode) {
    case 1:
      cfg.SchMode = 255;
      break;
    case 2:
    case 3:
      if (prio) {
        return base::Error::New(
            base::Sprintf("enhancedMode %d does not support priority-based schedule", mode));
      }
      cfg.SchMode = mode == 2 ? 3 : 5;
      break;
    case 4:
      cfg.SchMode = prio ? 200 : 0;
      cfg.CheckLatestRTT = true;
      cfg.EnableEnhancedDatagram = true;
      break;
    case 5:
      cfg.SchMode = prio ? 201 : 6;
      break;
    case 6:
      cfg.SchMode = prio ? 201 : 6;
      cfg.CheckLatestRTT = true;
      break;
    // Takes 0, negative numbers and anything above 6. Without differing priorities, SchMode keeps
    // the value it had on entry.
    default:
      if (prio) cfg.SchMode = 200;
      cfg.EnableEnhancedDatagram = true;
      break;
  }
  return {};
}

// Fills RemoteAddrList when EnableQdSch is set, which takes precedence over multiOperator, and
// Server otherwise. An empty access-point list is an error in each form.
base::Error configureServerAddress(cmd::ClientConfig& cfg, const register_::Access& access,
                                   bool multiOperator) {
  if (access.PublicInfos.empty()) {
    LOG_ERROR("[StartCore] register failed: no available server");
    return base::Error::New("no available server");
  }
  if (cfg.EnableQdSch) {
    LOG_INFO("[StartCore] qd schedule mode and use all public addrs");
    std::vector<cmd::RemoteAddrInfo> list;
    for (const register_::AccessInfo& p : access.PublicInfos) {
      std::vector<std::string> parts = utils::SplitOn(p.PublicAddr, ':');
      if (parts.size() < 2) {
        LOG_ERROR("[StartCore] invalid public addr format: %s (expected IP:PORT)", p.PublicAddr);
        return base::Error::New(base::Sprintf("invalid public addr format: %s", p.PublicAddr));
      }
      // Only checks that the address resolves; the list below keeps the host as text.
      auto resolved = base::net::ResolveAddr(p.PublicAddr);
      if (!resolved.ok()) {
        LOG_ERROR("[StartCore] resolve udp addr %s err: %v", p.PublicAddr, resolved.error());
        return base::Error::New(base::Sprintf("resolve udp addr failed: %v", resolved.error()));
      }
      const size_t colon = p.PublicAddr.rfind(':');
      const std::string host = p.PublicAddr.substr(0, colon);
      const std::string portText = p.PublicAddr.substr(colon + 1);
      int64_t port = 0;
      auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      // from_chars stops at the first character that is not part of the number without reporting
      // an error, so the end pointer is compared too: "443x" yields 443 but leaves end at the x
      // and is refused.
      if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
        base::Error e =
            base::Error::New(base::Sprintf("strconv.Atoi: parsing %q: invalid syntax", portText));
        LOG_ERROR("[StartCore] parse udp addr port %s err: %v", p.PublicAddr, e);
        return base::Error::New(base::Sprintf("parse udp addr port failed: %v", e));
      }
      // The cast cuts off the fraction of the weight: 2.7 is stored as 2.
      list.push_back(cmd::RemoteAddrInfo{host, p.LineType, port, static_cast<int64_t>(p.Weight)});
    }
    // Stored only after every address has passed, so a bad one leaves the previous list untouched.
    // A bad LineInfoList below returns its error with the new address list already in cfg.
    cfg.RemoteAddrList = std::move(list);
    if (!cfg.LineInfoList.empty()) {
      std::vector<cmd::LinkLineInfo> lines;
      // Syntax errors, wrong value types and the two explicit throws all end in the one catch, so
      // no exception leaves this function for bad JSON. An absent key is no error: the field keeps
      // its LinkLineInfo default.
      try {
        nlohmann::json j = nlohmann::json::parse(cfg.LineInfoList);
        if (!j.is_array()) throw std::runtime_error("json: cannot unmarshal into []LinkLineInfo");
        for (const auto& e : j) {
          cmd::LinkLineInfo l;
          if (!e.is_object()) throw std::runtime_error("json: cannot unmarshal into LinkLineInfo");
          if (auto it = e.find("linkType"); it != e.end()) l.LinkType = it->get<int64_t>();
          if (auto it = e.find("linkName"); it != e.end()) l.LinkName = it->get<std::string>();
          if (auto it = e.find("lineType"); it != e.end()) l.LineType = it->get<int64_t>();
          lines.push_back(l);
        }
      } catch (const std::exception& ex) {
        base::Error e = base::Error::New(ex.what());
        LOG_ERROR("[StartCore] parse line info list err: %v", e);
        return base::Error::New(base::Sprintf("parse line info list failed: %v", e));
      }
      cfg.LinkLineInfoList = std::move(lines);
    }
    return {};
  }
  if (multiOperator) {
    LOG_INFO("[StartCore] Multi operator enabled, use all public addrs");
    std::string server;
    for (const register_::AccessInfo& p : access.PublicInfos) {
      // A comma follows each address, the last one included, so readers of Server must accept a
      // trailing comma. Empty addresses are skipped.
      if (!p.PublicAddr.empty()) server += p.PublicAddr + ",";
    }
    cfg.Server = server;
    return {};
  }
  // Only the first access point counts here; if its address is empty, Server stays as it was and
  // the call still succeeds.
  if (!access.PublicInfos.front().PublicAddr.empty()) {
    cfg.Server = access.PublicInfos.front().PublicAddr;
  }
  return {};
}

base::Error doRegister(cmd::ClientConfig& cfg) {
  LOG_INFO("[StartCore] Register to %s env", register_::EnvName(cfg.RegEnv));
  const std::vector<std::string> endpoints = register_::ControllerEndpoints(cfg.RegEnv);
  // Activation needs both values and runs before MakeRegisterRequest reads cfg, so a new DataKey
  // is already in place by then. A failed activation ends the registration.
  if (!cfg.Vendor.empty() && !cfg.SN.empty()) {
    nlohmann::ordered_json req;
    req["vendor"] = cfg.Vendor;
    req["sn"] = cfg.SN;
    auto key = register_::ActivateDevice(endpoints, req.dump(), 10);
    if (!key.ok()) {
      LOG_ERROR("[StartCore] activate device failed: %v", key.error());
      return base::Error::New(base::Sprintf("activate device failed: %v", key.error()));
    }
    cfg.DataKey = *key;
    LOG_DEBUG("[StartCore] activate device success, datakey: %s", utils::Mask(cfg.DataKey));
  }
  const bool multiOp = accstart::MultiOperatorSwitch(cfg, endpoints);
  const register_::RegisterRequest req = accstart::MakeRegisterRequest(cfg);
  // The text made with true is for the log and the failure message, the one made with false is
  // what Register sends; keep the two apart.
  LOG_INFO("[StartCore] Register request: %s", accstart::RegisterRequestText(req, true));
  utils::CacheServiceImpl cache;
  register_::RegisterOutcome r = register_::Register(
      endpoints, accstart::RegisterRequestText(req, false), cache, 10, cfg.RegisterRecommend);
  if (!r.access.Token.empty()) {
    // A token is a registration even when the access-point choice failed afterwards.
    cfg.Token = r.access.Token;
    cfg.RealAddr = r.access.RealAddr;
    // A Server that was set beforehand is kept, and configureServerAddress does not run at all. If
    // it does run and fails, Token and RealAddr are already in cfg.
    if (cfg.Server.empty()) {
      if (base::Error e = configureServerAddress(cfg, r.access, multiOp)) return e;
    }
    std::string probes;
    for (const register_::AccessInfo& d : r.access.DetectInfos) {
      // Probe addresses are each ended by a semicolon, unlike the commas in Server.
      if (!d.DetectAddr.empty()) probes += d.DetectAddr + ";";
    }
    cfg.ProbeAddrs = probes;
    LOG_INFO("[StartCore] ProbeAddr: %v", cfg.ProbeAddrs);
    return {};
  }
  (void)SendMessage("", "",
                    base::Sprintf("Failed to Register: request:%s %s",
                                  accstart::RegisterRequestText(req, true), r.err.Text()));
  LOG_ERROR("[StartCore] register failed: %v", r.err);
  return base::Error::New(base::Sprintf("register failed: %v", r.err));
}

base::Error PrepareCore(cmd::ClientConfig& cfg, int64_t enhancedMode) {
  base::FormatCustomerLogger(cfg.LogLevel);
  cfg.Version = cmd::VersionText();
  LOG_INFO("[StartCore] Version: %s", cfg.Version);
  // Must come before doRegister, which may fill Server itself; tested afterwards, a registered
  // address would look like an assigned one.
  if (!cfg.Server.empty()) cfg.IsAssignServer = true;
  // A token already in cfg skips registration, and with it the gateway and probe addresses that
  // registration would supply.
  if (cfg.ServiceMode == 0 && cfg.Token.empty()) {
    if (base::Error e = doRegister(cfg)) {
      return base::Error::New(base::Sprintf("register failed: %v", e));
    }
  }
  cfg.EnableMp = true;
  if (base::Error e = parseEnhancedMode(cfg, enhancedMode)) {
    LOG_ERROR("[StartCore] Parse schedule mode err: %v", e);
    return base::Error::New(base::Sprintf("parse enhanced mode failed: %v", e));
  }
  if (!ValidCongestionControl(cfg.CongestionControl)) {
    LOG_ERROR("[StartCore] Congestion control algorithm %s is invalid", cfg.CongestionControl);
    return base::Error::New(
        base::Sprintf("invalid congestion control algorithm: %s", cfg.CongestionControl));
  }
  LOG_INFO("[StartCore] Start client instance with config %+v", cfg);
  return {};
}

// Preparation runs on the caller's thread, so its errors are returned here; an empty error means
// the thread was launched, not that the loop is up. The thread captures a copy of cfg, so later
// changes by the caller do not reach it.
base::Error StartCore(cmd::ClientConfig& cfg, int64_t enhancedMode, bool cliSock,
                      ServiceOptions opts) {
  if (base::Error e = PrepareCore(cfg, enhancedMode)) return e;
  // The loop lives as long as the process; it ends (after a signal) on its own.
  std::thread([cliSock, cfg, opts = std::move(opts)]() mutable {
    // Names the calling thread, hence the call from inside the new one. Linux allows 15
    // characters.
    pthread_setname_np(pthread_self(), "service");
    StartMultipathService(cliSock, cfg, std::move(opts));
  }).detach();
  return {};
}

}  // namespace corvane::service
