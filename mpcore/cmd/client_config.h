// ClientConfig: the one configuration record of the process, filled from the command line and
// the two optional JSON files, completed by registration, then copied whole for every core
// start. Its %v/%+v print masks every credential; ToJson gives the record under its JSON keys
// with the values in the clear (for tools and tests, never for the log).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/time.h"
#include "mpcore/utils/mask.h"

namespace corvane::cmd {

// One gateway of the edge schedule, as the QUIC configuration takes it.
struct RemoteAddrInfo {
  // Members start empty or zero, so a partly filled entry holds no indeterminate number. ToJson
  // writes them under other names, ip, lineType, port and weight, spelled out in the JsonOf
  // overload in client_config.cc.
  std::string IP;
  int64_t LineType = 0;
  // Held as 64 bits with no range check in this record, unlike ProbePort of ClientConfig, whose
  // uint16_t type stops at 65535.
  int64_t Port = 0;
  int64_t Weight = 0;
};
// The members are named here by hand, in declaration order. A member added to the struct must be
// added to this list and to its JsonOf overload as well, since neither follows the struct by
// itself.
BASE_GO_RECORD(RemoteAddrInfo, IP, LineType, Port, Weight)

struct LinkLineInfo {
  int64_t LinkType = 0;
  std::string LinkName;
  int64_t LineType = 0;
};
// As with RemoteAddrInfo, this list and the matching JsonOf overload are kept in step with the
// struct by hand; a member left out of JsonOf still compiles and is simply absent from the JSON.
BASE_GO_RECORD(LinkLineInfo, LinkType, LinkName, LineType)

// Member name -> the member's JSON object text, as the metric configuration file holds it.
using MetricConfigTable = std::map<std::string, std::string>;

// X(type, name, json key, credential?) in the record's order.
#define CORVANE_CLIENT_CONFIG_FIELDS(X)                                             \
  X(int64_t, ServiceMode, "service_mode", false)                                    \
  X(std::string, UUID, "uuid", false)                                               \
  X(std::string, Server, "server", false)                                           \
  X(bool, IsAssignServer, "is_assign_server", false)                                \
  X(bool, RegisterRecommend, "register_recommend", false)                           \
  X(std::string, CongestionControl, "congestion_control", false)                    \
  X(bool, EnableMp, "enable_mp", false)                                             \
  X(bool, EnablePrioritySched, "enable_priority_sched", false)                      \
  X(int64_t, SchMode, "sch_mode", false)                                            \
  X(bool, DisableCrypto, "disable_crypto", false)                                   \
  X(bool, CheckLatestRTT, "check_latest_rtt", false)                                \
  X(std::string, AggregatedIfNames, "aggregated_if_names", false)                   \
  X(int64_t, SessionNum, "session_num", false)                                      \
  X(int64_t, MaxRetryTimes, "max_retry_times", false)                               \
  X(bool, KeepRetry, "keep_retry", false)                                           \
  X(std::string, TunBasename, "tun_basename", false)                                \
  X(int64_t, TunNum, "tun_num", false)                                              \
  X(int64_t, TunDefaultRouteTable, "tun_default_route_table", false)                \
  X(int64_t, TunMTU, "tun_mtu", false)                                              \
  X(int64_t, TunQLEN, "tun_qlen", false)                                            \
  X(std::string, TCPSendBufferSize, "tcp_send_buffer_size", false)                  \
  X(std::string, TCPReceiveBufferSize, "tcp_receive_buffer_size", false)            \
  X(bool, TCPModerateReceiveBuffer, "tcp_moderate_receive_buffer", false)           \
  X(base::Duration, TCPWaitTimeout, "tcp_wait_timeout", false)                      \
  X(int64_t, UDPMaxDist, "udp_max_dist", false)                                     \
  X(int64_t, UDPSendBufferSize, "udp_send_buffer_size", false)                      \
  X(int64_t, UDPTimeOut, "udp_timeout", false)                                      \
  X(uint16_t, ProbePort, "probe_port", false)                                       \
  X(std::string, ProbeAddrs, "probe_addrs", false)                                  \
  X(bool, EnablePprof, "enable_pprof", false)                                       \
  X(int64_t, PprofBasePort, "pprof_base_port", false)                               \
  X(int64_t, CLIBaseListenPort, "cli_base_listen_port", false)                      \
  X(int64_t, MultiModeServicePort, "multi_mode_service_port", false)                \
  X(std::string, LogLevel, "log_level", false)                                      \
  X(std::string, Version, "version", false)                                         \
  X(base::Duration, MaxRttThreshold, "max_rtt_threshold", false)                    \
  X(double, MinRttFactor, "min_rtt_factor", false)                                  \
  X(double, LatestRttFactor, "latest_rtt_factor", false)                            \
  X(double, OuterCwndGain, "outer_cwnd_gain", false)                                \
  X(base::Duration, LatestRttSampleInterval, "latest_rtt_sample_interval", false)   \
  X(base::Duration, MinWaitingWhenPathFailed, "min_waiting_when_path_failed", false) \
  X(std::string, DataKey, "data_key", true)                                         \
  X(std::string, Token, "token", true)                                              \
  X(bool, BlockPrivateAddr, "block_private_addr", false)                            \
  X(bool, EnableDatagram, "enable_datagram", false)                                 \
  X(bool, DisablePacing, "disable_pacing", false)                                   \
  X(bool, TCPDirect, "tcp_direct", false)                                           \
  X(bool, UDPDirect, "udp_direct", false)                                           \
  X(bool, DNSDirect, "dns_direct", false)                                           \
  X(std::string, BindIfName, "bind_ifname", false)                                  \
  X(int64_t, RegEnv, "reg_env", false)                                              \
  X(bool, EnableMetric, "enable_metric", false)                                     \
  X(bool, EnableAdvancedMetric, "enable_advanced_metric", false)                    \
  X(bool, EnableAcc, "enable_acc", false)                                           \
  X(bool, EnableSocks5, "enable_socks5", false)                                     \
  X(int64_t, ReportSessionInterval, "report_session_interval", false)               \
  X(std::string, Socks5User, "socks5_user", false)                                  \
  X(std::string, Socks5Pass, "socks5_pass", true)                                   \
  X(std::string, Socks5Addr, "socks5_addr", false)                                  \
  X(bool, DumpMetric, "dump_metric", false)                                         \
  X(MetricConfigTable, MetricConfig, "metric_config", false)                        \
  X(bool, DisableConnectionFlowControl, "disable_connection_flow_control", false)   \
  X(base::Duration, MaxRttDisableAggregation, "max_rtt_disable_aggregation", false) \
  X(double, TimeReorderingFraction, "time_reordering_fraction", false)              \
  X(base::Duration, MinDelayUntilLost, "min_delay_until_lost", false)               \
  X(base::Duration, MaxDelayUntilFailed, "max_delay_until_failed", false)           \
  X(base::Duration, MinSwitchRTT, "min_switch_rtt", false)                          \
  X(double, SwitchTolerance, "switch_tolerance", false)                             \
  X(bool, DisableAutoSwitch, "disable_auto_switch", false)                          \
  X(std::string, ExtendedConfig, "extended_config", false)                          \
  X(std::string, Vendor, "vendor", false)                                           \
  X(std::string, SN, "sn", false)                                                   \
  X(bool, EnableMultipathHandshake, "enable_multipath_handshake", false)            \
  X(bool, EnableEnhancedDatagram, "enable_enhanced_datagram", false)                \
  X(uint32_t, JitterDelay, "jitter_delay", false)                                   \
  X(double, DelayFactor, "delay_factor", false)                                     \
  X(uint32_t, PathIdleTimeout, "path_idle_timeout", false)                          \
  X(bool, EnableSinglePathSmoothing, "enable_single_path_smoothing", false)         \
  X(bool, IgnorePotentiallyFailed, "ignore_potentially_failed", false)              \
  X(bool, EnableDatagramRetransmit, "enable_datagram_retransmit", false)            \
  X(bool, EnableRecreatePathPconn, "enable_recreate_path_pconn", false)             \
  X(std::string, KeyID, "key_id", false)                                            \
  X(std::string, CipherText, "cipher_text", true)                                   \
  X(std::string, Signature, "signature", true)                                      \
  X(std::string, GatewayDomain, "gateway_domain", false)                            \
  X(std::string, Stack, "stack", false)                                             \
  X(int64_t, StackUDPTimeout, "stack_udp_timeout", false)                           \
  X(bool, T2Acc, "t2_acc", false)                                                   \
  X(std::string, T2Out, "t2_out", false)                                            \
  X(std::string, T2APP, "t2_app", false)                                            \
  X(std::string, T2AccIPPrefixBlacklist, "t2_acc_ip_prefix_blacklist", false)       \
  X(std::string, T2AccIPPrefixWhitelist, "t2_acc_ip_prefix_whitelist", false)       \
  X(std::string, T2AccDomainBlacklist, "t2_acc_domain_blacklist", false)            \
  X(std::string, T2AccDomainWhitelist, "t2_acc_domain_whitelist", false)            \
  X(std::string, T2AccDomainSuffixBlacklist, "t2_acc_domain_suffix_blacklist", false) \
  X(std::string, T2AccDomainSuffixWhitelist, "t2_acc_domain_suffix_whitelist", false) \
  X(bool, Quindle, "quindle", false)                                                \
  X(std::string, QuindleGW, "quindle_gw", false)                                    \
  X(std::string, QuindleToken, "quindle_token", true)                               \
  X(std::string, AuthCode, "auth_code", true)                                       \
  X(bool, PPv2, "ppv2", false)                                                      \
  X(bool, TOA, "toa", false)                                                        \
  X(std::string, RealAddr, "real_addr", false)                                      \
  X(std::string, AppId, "app_id", false)                                            \
  X(std::string, AppSign, "app_sign", true)                                         \
  X(bool, EnableQdSch, "enable_qd_sch", false)                                      \
  X(std::string, GwId, "gw_id", false)                                              \
  X(std::string, LineInfoList, "line_info_list", false)                             \
  X(std::vector<RemoteAddrInfo>, RemoteAddrList, "RemoteAddrList", false)           \
  X(std::vector<LinkLineInfo>, LinkLineInfoList, "LinkLineInfoList", false)         \
  X(bool, EnableObfuscated, "enable_obfuscated", false)                             \
  X(std::string, EncryptSign, "encrypt_sign", true)                                 \
  X(bool, DisableLogFile, "disable_log_file", false)

// The members come from CORVANE_CLIENT_CONFIG_FIELDS, the same table that drives ToJson and
// GoFields, so one new row adds the member, its JSON entry and its printed entry together. For
// example, the ProbePort row declares a uint16_t member ProbePort, is written to JSON as
// probe_port and is printed as ProbePort. Row order is declaration order, and so also the order of
// positional initializers: a row put in the middle shifts every later value of such a list.
struct ClientConfig {
// The empty braces value-initialize each member, so numbers start at 0, switches at false, and
// texts and lists empty; without them a plain ClientConfig variable would hold indeterminate
// numbers. The type is a macro argument and may hold no bare comma: std::map with its two template
// arguments would be split in two, so the table names it through the alias MetricConfigTable,
// while std::vector of one type can stand as it is.
#define CORVANE_CLIENT_CONFIG_MEMBER(type, name, key, secret) type name{};
  CORVANE_CLIENT_CONFIG_FIELDS(CORVANE_CLIENT_CONFIG_MEMBER)
#undef CORVANE_CLIENT_CONFIG_MEMBER
};

// The record's fields under their JSON keys, in record order; durations in nanoseconds.
nlohmann::ordered_json ToJson(const ClientConfig& c);

// %v / %+v: every field in record order, credentials masked. The data key is an account
// key as well, so it is masked here too.
namespace config_internal {
// Chooses at compile time what a print may show of one field. Secret is given explicitly from the
// table's last column, and T is deduced from the member. decltype(auto) lets the two cases differ
// in return type: whatever utils::Mask returns for a credential, a reference to the member itself
// for the rest.
template <bool Secret, class T>
decltype(auto) Printed(const T& v) {
  // if constexpr drops the branch not taken, so a row marked false, such as a bool or a list,
  // needs no matching utils::Mask, and the two return statements do not clash over the deduced
  // type. A plain if would need both to compile and agree.
  if constexpr (Secret) {
    // Every row now marked true is a std::string. A credential of another type needs a form of
    // utils::Mask that accepts it, or this line stops the build.
    return utils::Mask(v);
  } else {
    // The parenthesized name is an lvalue, so the result is a const T& and long texts, the metric
    // table and the address lists are handed on without a copy. The reference is good only as long
    // as the record it came from.
    return (v);
  }
}
}  // namespace config_internal

// Walks the record and hands each field to v, which needs only a Field(name, value) member that
// accepts the types in the table. The table's flag alone decides on masking here: a credential
// added with false is printed in the clear.
template <class V>
void GoFields(V& v, const ClientConfig& c) {
// #name makes the C++ member name the printed label, not the JSON key. The DataKey row passes the
// label DataKey and the masked text to the visitor, while the UUID row passes the label UUID and
// c.UUID itself.
#define CORVANE_CLIENT_CONFIG_PRINT(type, name, key, secret) \
  v.Field(#name, config_internal::Printed<secret>(c.name));
  // A masked value may be a temporary that lives only until its Field call returns, so a visitor
  // that wants to keep it has to copy it.
  CORVANE_CLIENT_CONFIG_FIELDS(CORVANE_CLIENT_CONFIG_PRINT)
#undef CORVANE_CLIENT_CONFIG_PRINT
}
// The pointer only selects the overload by type; it has no name and is never read, so a null
// pointer will do. The view refers to a string literal, which lives as long as the program. The
// text is fixed, so renaming the struct does not change it.
inline std::string_view GoTypeName(const ClientConfig*) { return "cmd.ClientConfig"; }

}  // namespace corvane::cmd
