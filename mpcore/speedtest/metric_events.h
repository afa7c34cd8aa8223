// The records the front end sends the metric service (interface and acceleration events), and
// the two callbacks the service is built with.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/net/conn.h"

namespace corvane::speedtest {

struct MetricPhyEvent {
  bool IsMaster = false;
  std::string IfName;
  bool Status = false;  // up
  std::string Ip;       // bind address of the interface's probe socket; empty is "0.0.0.0"
  int NetworkType = 0;
};
BASE_GO_RECORD(MetricPhyEvent, IsMaster, IfName, Status, Ip, NetworkType)

struct MetricAccEvent {
  int Mode = 0;
  bool Status = false;  // switched on
  int NetworkType = 0;
  bool EnableSocksProxy = false;
  std::string SocksProxyServer;
  std::string SocksUser;
  std::string SocksPass;
};

// Every text form of an acceleration event is its printable form: the credentials print empty,
// whatever they hold, so no log line or status text can carry them.
template <class V>
void GoFields(V& v, const MetricAccEvent& e) {
  static const std::string kHidden;
  v.Field("Mode", e.Mode);
  v.Field("Status", e.Status);
  v.Field("NetworkType", e.NetworkType);
  v.Field("EnableSocksProxy", e.EnableSocksProxy);
  v.Field("SocksProxyServer", e.SocksProxyServer);
  v.Field("SocksUser", kHidden);
  v.Field("SocksPass", kHidden);
}
inline std::string_view GoTypeName(const MetricAccEvent*) { return "MetricAccEvent"; }

// A copy without the credentials.
inline MetricAccEvent LogMetricAccEvent(const MetricAccEvent& e) {
  MetricAccEvent c = e;
  c.SocksUser.clear();
  c.SocksPass.clear();
  return c;
}

// Opens a plain probe socket at `local`. `device_socket` is true for an interface's socket,
// which must leave through that interface; `network_type` is the event's.
using ListenUDPCallBack = std::function<base::Result<std::unique_ptr<base::net::PacketConn>>(
    const base::net::UDPAddr& local, bool device_socket, int network_type)>;

// Sends one monitoring report.
using ReportVarnelCallBack = std::function<base::Error(
    const std::string& topic, const std::string& endpoint, const std::string& message)>;

}  // namespace corvane::speedtest
