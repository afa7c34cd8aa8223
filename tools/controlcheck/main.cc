// controlcheck: drives the control plane's outside exchanges one at a time, for the tests that
// run them against stand-ins on 127.0.0.1. Each command prints one JSON object on stdout.
//
//   controlcheck report TOPIC ENDPOINT MESSAGE     one monitoring report (empty = defaults)
//   controlcheck report-burst N                    N reports through the sender pool
//   controlcheck register ENDPOINTS REQUEST REC     registration (ENDPOINTS "h:p,h:p")
//   controlcheck multiop ENDPOINTS DATAKEY          the multi-operator switch by data key
//   controlcheck multiop-app ENDPOINTS APP DEVICE   the same by app
//   controlcheck activate ENDPOINTS REQUEST         device activation
//   controlcheck apcheck PORT CANDIDATES            access-point choice (candidates as JSON)
//   controlcheck publicip SERVERS                   public address ("ip:port,...")
//   controlcheck dns NAME RESOLVER                  the fallback DNS query
//   controlcheck dnsparse HOST                      system resolver, then the fallback
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "mpcore/register/access_point.h"
#include "mpcore/register/config_query.h"
#include "mpcore/register/dns_query.h"
#include "mpcore/register/public_ip.h"
#include "mpcore/register/register.h"
#include "mpcore/service/report_sender.h"
#include "mpcore/service/send_message.h"
#include "mpcore/utils/https_post.h"
#include "mpcore/utils/settings.h"

namespace {

using nlohmann::ordered_json;

int Print(const ordered_json& j) {
  std::puts(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
  return 0;
}

std::string ErrText(const base::Error& e) { return e ? e.Text() : ""; }

std::vector<std::string> List(const std::string& s) { return corvane::utils::SplitList(s); }

ordered_json Infos(const std::vector<corvane::register_::AccessInfo>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& i : list) a.push_back(corvane::register_::ToJson(i));
  return a;
}

int Usage() {
  std::fputs("usage: controlcheck report|report-burst|register|multiop|multiop-app|activate|"
             "apcheck|publicip|dns|dnsparse ARGS (see the source)\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::utils::InitHttps();
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return Usage();
  const auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  if (a[0] == "report" && a.size() == 4) {
    base::Error e = corvane::service::SendMessage(a[1], a[2], a[3]);
    return Print({{"error", ErrText(e)}, {"elapsed_ms", elapsedMs()}});
  }
  if (a[0] == "report-burst" && a.size() == 2) {
    int n = std::stoi(a[1]);
    uint64_t dropped = 0;
    int64_t postMs = 0;
    {
      corvane::service::ReportSender sender(
          [](const std::string& t, const std::string& e, const std::string& m) {
            return corvane::service::SendMessage(t, e, m);
          });
      auto f = sender.AsReportFunc();
      for (int i = 0; i < n; ++i) (void)f("", "", "burst " + std::to_string(i));
      postMs = elapsedMs();
      dropped = sender.Dropped();
    }
    return Print({{"dropped", dropped}, {"post_ms", postMs}, {"elapsed_ms", elapsedMs()}});
  }
  namespace reg = corvane::register_;
  if (a[0] == "register" && a.size() == 4) {
    corvane::utils::CacheServiceImpl cache;
    auto out = reg::Register(List(a[1]), a[2], cache, 10, a[3] == "1");
    const auto& x = out.access;
    return Print({{"error", ErrText(out.err)}, {"is_registered", x.IsRegistered},
                  {"token", x.Token}, {"code", x.Code}, {"error_msg", x.ErrorMsg},
                  {"real_addr", x.RealAddr}, {"ip_library", x.IpLibrary},
                  {"public_infos", Infos(x.PublicInfos)}, {"detect_infos", Infos(x.DetectInfos)},
                  {"pong_servers", reg::PongServerList()}, {"elapsed_ms", elapsedMs()}});
  }
  if (a[0] == "multiop" && a.size() == 3) {
    auto r = reg::GetMultiOperatorEnableConfig(List(a[1]), a[2], 10);
    return Print({{"enabled", r.enabled}, {"error", ErrText(r.err)}});
  }
  if (a[0] == "multiop-app" && a.size() == 4) {
    auto r = reg::GetMultiOperatorEnableConfigByApp(List(a[1]), a[2], a[3], 10);
    return Print({{"enabled", r.enabled}, {"error", ErrText(r.err)}});
  }
  if (a[0] == "activate" && a.size() == 3) {
    auto r = reg::ActivateDevice(List(a[1]), a[2], 10);
    return Print({{"data_key", r.ok() ? *r : ""}, {"error", r.ok() ? "" : ErrText(r.error())}});
  }
  if (a[0] == "apcheck" && a.size() == 3) {
    reg::PingPlan plan;
    plan.port = static_cast<uint16_t>(std::stoi(a[1]));
    auto j = nlohmann::json::parse(a[2]);
    std::vector<reg::AccessInfo> candidates;
    for (const auto& item : j) {
      reg::AccessInfo i;
      i.PublicAddr = item.value("public_addr", "");
      i.ClusterID = item.value("cluster_id", "");
      i.Weight = item.value("weight", 0.0);
      candidates.push_back(i);
    }
    reg::Access access;
    base::Error e = reg::updateAccessPoint(access, candidates, base::SystemClock(), plan);
    return Print({{"error", ErrText(e)}, {"public_infos", Infos(access.PublicInfos)},
                  {"detect_infos", Infos(access.DetectInfos)}});
  }
  if (a[0] == "publicip" && a.size() == 2) {
    std::string ip = reg::DetectPublicIP(List(a[1]), base::SystemClock());
    return Print({{"public_ip", ip}, {"elapsed_ms", elapsedMs()}});
  }
  if (a[0] == "dns" && a.size() == 3) {
    auto r = reg::queryDNS(a[1], a[2]);
    return Print({{"addrs", r.ok() ? *r : std::vector<std::string>{}},
                  {"error", r.ok() ? "" : ErrText(r.error())}});
  }
  if (a[0] == "dnsparse" && a.size() == 2) {
    auto r = reg::dnsParse(a[1]);
    return Print({{"addrs", r.ok() ? *r : std::vector<std::string>{}},
                  {"error", r.ok() ? "" : ErrText(r.error())}});
  }
  return Usage();
}
