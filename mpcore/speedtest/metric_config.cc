/*
 * Holds one process-wide table of per-mode settings behind a mutex, together with the enhanced
 * flag and the status sink. A new record is checked in file units, converted to internal units and
 * then stored under its mode name; a record that fails the check changes nothing and is reported
 * to the sink. Readers get copies made under the lock, so they keep working on a stable record
 * while the table is replaced.
 */
#include "mpcore/speedtest/metric_config.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "mpcore/speedtest/acc_mode.h"

namespace corvane::speedtest {

namespace {

using base::Duration;

constexpr Duration CfgMs(int64_t n) { return Duration::Milliseconds(n); }

// Common starting point of the built-in records, already in internal units. The enable and disable
// thresholds stay at zero here; AccUserCfg fills them for the modes that have them.
MetricUserConfig BaseUserCfg() {
  MetricUserConfig c;
  c.ProbeCfg = {CfgMs(200), CfgMs(1000), CfgMs(3000)};
  c.CheckCfg.QuicDetectTime = CfgMs(10000);
  c.CheckCfg.PrimaryDetectTime = CfgMs(60000);
  c.CheckCfg.SecondaryDetectTime = CfgMs(300000);
  c.CheckCfg.IQRAlpha = 0.75;
  c.CheckCfg.MinDetectCount = 4;
  c.CheckCfg.MaxDetectRTT = CfgMs(400);
  c.CheckCfg.DetectTimeout = CfgMs(2000);
  return c;
}

// Bonding, FastSwitching and Redundant share these thresholds.
MetricUserConfig AccUserCfg(Duration min_avg_rtt) {
  // The two secondary rates are left at 0, which EffectiveSecondaryToleranceRate and
  // EffectiveSecondaryJitterRate turn into usable values when read.
  MetricUserConfig c = BaseUserCfg();
  c.EnableAcc.LossRate = 0.1;
  c.EnableAcc.QuicRTT = CfgMs(100);
  c.EnableAcc.AvgRTT = CfgMs(70);
  c.EnableAcc.JitterRTT = CfgMs(20);
  c.EnableAcc.MdevRTT = CfgMs(20);
  c.EnableAcc.MaxRTT = CfgMs(300);
  c.DisableAcc.LossCount = 4;
  c.DisableAcc.MaxRTTCount = 4;
  c.DisableAcc.AvgRTT = CfgMs(110);
  c.DisableAcc.ToleranceRate = 1.1;
  c.DisableAcc.MinAvgRTT = min_avg_rtt;
  return c;
}

// Builds a fresh table on each call, so it can serve the first initialisation, the reset and
// BuiltinMetricConfig without sharing state. The transparent comparator lets find take a
// string_view without building a string.
std::map<std::string, MetricConfig, std::less<>> BuiltinTable() {
  return {
      {std::string(kModeNameDirect), MetricConfig{0, BaseUserCfg()}},
      {std::string(kModeNameBonding), MetricConfig{1011, AccUserCfg(Duration())}},
      {std::string(kModeNameFastSwitching), MetricConfig{1012, AccUserCfg(CfgMs(66))}},
      {std::string(kModeNameRedundant), MetricConfig{1013, AccUserCfg(CfgMs(66))}},
  };
}

struct MetricConfigTable {
  // Guards the other three members.
  std::mutex mu;
  std::map<std::string, MetricConfig, std::less<>> entries = BuiltinTable();
  bool enhanced = false;
  MetricStatusSink status_sink;
};

MetricConfigTable& ConfigTable() {
  // Allocated once and never destroyed, so calls made while other static objects are being torn
  // down still find a live table and mutex.
  static MetricConfigTable* t = new MetricConfigTable;
  return *t;
}

// The caller must hold t.mu. The record is returned by value because a reference into the map
// could change as soon as the lock is released.
MetricConfig LookupLocked(MetricConfigTable& t, std::string_view mode) {
  auto it = t.entries.find(mode);
  if (it != t.entries.end()) return it->second;
  return MetricConfig{0, DefaultUserCfg()};
}

MetricConfig Lookup(std::string_view mode) {
  MetricConfigTable& t = ConfigTable();
  std::lock_guard<std::mutex> lock(t.mu);
  return LookupLocked(t, mode);
}

// The largest millisecond count whose nanosecond value fits a signed 64-bit number.
constexpr int64_t kMaxFileMillis = INT64_MAX / 1000000;

}  // namespace

MetricUserConfig DefaultUserCfg() {
  // Starts from the shared thresholds, then raises the disable average RTT from 110 ms to 130 ms
  // and stores both secondary rates explicitly instead of leaving them at 0.
  MetricUserConfig c = AccUserCfg(CfgMs(66));
  c.DisableAcc.AvgRTT = CfgMs(130);
  c.DisableAcc.SecondaryToleranceRate = 1.0;
  c.DisableAcc.SecondaryJitterRate = 0.8;
  return c;
}

// Reads a newly built table rather than the live one, so records stored by SetMetricCfg do not
// show here and no lock is needed.
MetricConfig BuiltinMetricConfig(std::string_view mode) {
  auto table = BuiltinTable();
  auto it = table.find(mode);
  if (it != table.end()) return it->second;
  return MetricConfig{0, DefaultUserCfg()};
}

// Only an exact 0 counts as unset; other values are returned as they are.
double EffectiveSecondaryToleranceRate(const DisableAccConfig& c) {
  return c.SecondaryToleranceRate == 0 ? 1.0 : c.SecondaryToleranceRate;
}

double EffectiveSecondaryJitterRate(const DisableAccConfig& c) {
  return c.SecondaryJitterRate == 0 ? 0.8 : c.SecondaryJitterRate;
}

// Each of these getters takes the lock on its own, so two calls in a row may see different records
// if a store happens between them. Use GetUserConfig when several sections must belong together.
MsgProbeConfig GetMsgProbeConfig(std::string_view mode) { return Lookup(mode).UserCfg.ProbeCfg; }
MsgCheckConfig GetMsgCheckConfig(std::string_view mode) { return Lookup(mode).UserCfg.CheckCfg; }
EnableAccConfig GetEnableAccConfig(std::string_view mode) { return Lookup(mode).UserCfg.EnableAcc; }
MetricUserConfig GetUserConfig(std::string_view mode) { return Lookup(mode).UserCfg; }

int GetSpeedModeBindPort(std::string_view mode) {
  MetricConfigTable& t = ConfigTable();
  std::lock_guard<std::mutex> lock(t.mu);
  // Does its own lookup instead of using the fallback record, as just the port is needed and a
  // name without an entry gives 0.
  auto it = t.entries.find(mode);
  return it == t.entries.end() ? 0 : it->second.BindSrcPort;
}

bool GetIsEnhancedVersion() {
  MetricConfigTable& t = ConfigTable();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.enhanced;
}

base::Error SetMetricCfg(int mode, bool enhanced, const MetricUserConfig& cfg) {
  MetricConfigTable& t = ConfigTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.enhanced = enhanced;
  // The entry is replaced as a whole, port included, so the ports below have to agree with those
  // in BuiltinTable; otherwise storing a record would also change the mode's port.
  std::string_view name;
  int port = 0;
  switch (mode) {
    case kAccModeBonding:
      name = kModeNameBonding, port = 1011;
      break;
    case kAccModeRedundant:
      name = kModeNameRedundant, port = 1013;
      break;
    case kAccModeFastSwitching:
      name = kModeNameFastSwitching, port = 1012;
      break;
    case kAccModeDirect:
      name = kModeNameDirect, port = 0;
      break;
    default:
      return base::Errorf("unsupport mode %d", mode);
  }
  t.entries[std::string(name)] = MetricConfig{port, cfg};
  return {};
}

std::string GetMetricConfig() {
  MetricConfigTable& t = ConfigTable();
  std::lock_guard<std::mutex> lock(t.mu);
  std::string out;
  for (const auto& [name, entry] : t.entries) {
    out += base::Sprintf("%s Config:\n", name);
    out += base::Sprintf("%+v\n\n", entry);
  }
  return out;
}

// Checks run in a fixed order and stop at the first failure, so a record with several bad fields
// reports just one. Durations are still raw millisecond counts, which is why Nanos() is compared
// and printed directly.
base::Error CheckUserCfg(const MetricUserConfig& c) {
  const auto& p = c.ProbeCfg;
  const auto& k = c.CheckCfg;
  const auto& e = c.EnableAcc;
  const auto& d = c.DisableAcc;
  if (p.FastProbeInterval.Nanos() <= 0)
    return base::Errorf("fastProbeInterval %d is invalid", p.FastProbeInterval.Nanos());
  if (p.NormalProbeInterval.Nanos() <= 0)
    return base::Errorf("normalProbeInterval %d is invalid", p.NormalProbeInterval.Nanos());
  if (p.MinTimeForSelectProbePoint.Nanos() <= 0)
    return base::Errorf("minTimeForSelectProbePoint %d is invalid",
                        p.MinTimeForSelectProbePoint.Nanos());
  if (k.QuicDetectTime.Nanos() <= 0)
    return base::Errorf("quicDetectTime %d is invalid", k.QuicDetectTime.Nanos());
  if (k.PrimaryDetectTime.Nanos() <= 0)
    return base::Errorf("primaryDetectTime %d is invalid", k.PrimaryDetectTime.Nanos());
  if (k.SecondaryDetectTime.Nanos() <= 0)
    return base::Errorf("secondaryDetectTime %d is invalid", k.SecondaryDetectTime.Nanos());
  // Written as a negated comparison so that NaN is refused too; `IQRAlpha <= 0` would let it
  // through.
  if (!(k.IQRAlpha > 0)) return base::Errorf("iQRAlpha %f is invalid", k.IQRAlpha);
  if (k.MaxDetectRTT.Nanos() <= 0)
    return base::Errorf("maxDetectRTT %d is invalid", k.MaxDetectRTT.Nanos());
  if (k.DetectTimeout.Nanos() <= 0)
    return base::Errorf("detectTimeout %d is invalid", k.DetectTimeout.Nanos());
  if (!(e.LossRate > 0)) return base::Errorf("lossRate %f is invalid", e.LossRate);
  if (e.QuicRTT.Nanos() <= 0) return base::Errorf("quicRTT %d is invalid", e.QuicRTT.Nanos());
  if (e.AvgRTT.Nanos() <= 0) return base::Errorf("avgRTT %d is invalid", e.AvgRTT.Nanos());
  if (e.JitterRTT.Nanos() <= 0) return base::Errorf("jitterRTT %d is invalid", e.JitterRTT.Nanos());
  // The counts are unsigned, so zero is the one value to refuse.
  if (d.LossCount == 0) return base::Errorf("lossCount %d is invalid", d.LossCount);
  if (d.MaxRTTCount == 0) return base::Errorf("maxRTTCount %d is invalid", d.MaxRTTCount);
  if (d.AvgRTT.Nanos() <= 0) return base::Errorf("avgRTT %d is invalid", d.AvgRTT.Nanos());
  if (!(d.ToleranceRate > 0)) return base::Errorf("toleranceRate %f is invalid", d.ToleranceRate);
  if (d.MinAvgRTT.Nanos() <= 0) return base::Errorf("minAvgRTT %d is invalid", d.MinAvgRTT.Nanos());
  // The %d of these two texts shows the fractional rate as a plain decimal.
  if (d.SecondaryToleranceRate < 0)
    return base::Errorf("SecondaryToleranceRate %v is invalid", d.SecondaryToleranceRate);
  if (d.SecondaryJitterRate < 0)
    return base::Errorf("SecondaryJitterRate %v is invalid", d.SecondaryJitterRate);

  // Second pass, for magnitude. MdevRTT and MaxRTT appear just here, so for them zero is accepted.
  const std::pair<const char*, Duration> durations[] = {
      {"fastProbeInterval", p.FastProbeInterval},
      {"normalProbeInterval", p.NormalProbeInterval},
      {"minTimeForSelectProbePoint", p.MinTimeForSelectProbePoint},
      {"quicDetectTime", k.QuicDetectTime},
      {"primaryDetectTime", k.PrimaryDetectTime},
      {"secondaryDetectTime", k.SecondaryDetectTime},
      {"maxDetectRTT", k.MaxDetectRTT},
      {"detectTimeout", k.DetectTimeout},
      {"quicRTT", e.QuicRTT},
      {"avgRTT", e.AvgRTT},
      {"jitterRTT", e.JitterRTT},
      {"mdevRTT", e.MdevRTT},
      {"maxRTT", e.MaxRTT},
      {"avgRTT", d.AvgRTT},
      {"minAvgRTT", d.MinAvgRTT},
  };
  for (const auto& [name, v] : durations) {
    // The limit is 9223372036854 ms; one more would overflow when ConvertUserCfg multiplies by
    // 1000000.
    if (v.Nanos() > kMaxFileMillis || v.Nanos() < -kMaxFileMillis) {
      return base::Errorf("%s %d is out of range (at most %d ms)", name, v.Nanos(), kMaxFileMillis);
    }
  }
  return {};
}

// Works on its own copy and must run once per record: a second pass would scale the durations and
// the loss rate again. Defaults and lower bounds come first because they compare raw millisecond
// numbers.
MetricUserConfig ConvertUserCfg(MetricUserConfig c) {
  auto& p = c.ProbeCfg;
  auto& k = c.CheckCfg;
  auto& e = c.EnableAcc;
  auto& d = c.DisableAcc;
  if (d.SecondaryJitterRate == 0) d.SecondaryJitterRate = 0.8;
  if (d.SecondaryToleranceRate == 0) d.SecondaryToleranceRate = 1.0;
  // Still in milliseconds here.
  if (k.QuicDetectTime.Nanos() < 500) k.QuicDetectTime = Duration::Nanoseconds(500);
  // Detection can't be more frequent than normal probing. With a normal interval of 1000 and a
  // QUIC detect time of 300, the value is first raised to 500, then to 1000, and ends up as one
  // second.
  for (Duration* w : {&k.QuicDetectTime, &k.PrimaryDetectTime, &k.SecondaryDetectTime}) {
    if (*w < p.NormalProbeInterval) *w = p.NormalProbeInterval;
  }
  // Reads the count as milliseconds: a stored 200 becomes 200000000 ns. A duration missing from
  // this list would stay a million times too small.
  for (Duration* v : {&p.FastProbeInterval, &p.NormalProbeInterval, &p.MinTimeForSelectProbePoint,
                      &k.QuicDetectTime, &k.PrimaryDetectTime, &k.SecondaryDetectTime,
                      &k.MaxDetectRTT, &k.DetectTimeout, &e.QuicRTT, &e.AvgRTT, &e.JitterRTT,
                      &e.MdevRTT, &e.MaxRTT, &d.AvgRTT, &d.MinAvgRTT}) {
    *v = Duration::Milliseconds(v->Nanos());
  }
  // Percent to fraction: 10 becomes 0.1.
  e.LossRate = e.LossRate / 100;
  return c;
}

void SetMetricStatusSink(MetricStatusSink sink) {
  MetricConfigTable& t = ConfigTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.status_sink = std::move(sink);
}

base::Error SetMetricConfig(int mode, bool enhanced, const MetricUserConfig& cfg) {
  LOG_INFO("[Metric] SetMetricConfig mode:%d, original config:%+v", mode, cfg);
  if (base::Error err = CheckUserCfg(cfg)) {
    LOG_ERROR("[Metric] SetMetricConfig mode:%d, check err: %v", mode, err);
    // The sink is copied under the lock and called after its release. The mutex is not recursive,
    // so a sink that reads the configuration would deadlock if it were called while the lock is
    // held.
    MetricStatusSink sink;
    {
      MetricConfigTable& t = ConfigTable();
      std::lock_guard<std::mutex> lock(t.mu);
      sink = t.status_sink;
    }
    if (sink) sink(-1, err.Text());
    return err;
  }
  MetricUserConfig converted = ConvertUserCfg(cfg);
  LOG_INFO("[Metric] SetMetricConfig mode:%d, post-conversion config:%+v", mode, converted);
  // SetMetricCfg takes the lock itself, so it must not be held here. An unsupported mode is
  // returned as an error from there without a report to the sink.
  return SetMetricCfg(mode, enhanced, converted);
}

void ResetMetricConfigForTest() {
  MetricConfigTable& t = ConfigTable();
  std::lock_guard<std::mutex> lock(t.mu);
  // The installed status sink is left in place.
  t.entries = BuiltinTable();
  t.enhanced = false;
}

}  // namespace corvane::speedtest
