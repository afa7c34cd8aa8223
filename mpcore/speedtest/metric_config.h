// Per-mode metric configuration: the records, the process-wide mode table with its built-in
// entries and fallback, validation and unit conversion of file records, and the text dump.
//
// A record "in file units" holds milliseconds in its duration fields (a Duration whose
// nanosecond count is the file's millisecond number, as the file decoder fills it) and
// LossRate in percent; "internal units" are nanoseconds and a fraction. Every operation on
// the table takes one lock; any task may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace corvane::speedtest {

struct MsgProbeConfig {
  base::Duration FastProbeInterval;
  base::Duration NormalProbeInterval;
  base::Duration MinTimeForSelectProbePoint;
  bool operator==(const MsgProbeConfig&) const = default;
};
BASE_GO_RECORD(MsgProbeConfig, FastProbeInterval, NormalProbeInterval, MinTimeForSelectProbePoint)

struct MsgCheckConfig {
  base::Duration QuicDetectTime;
  base::Duration PrimaryDetectTime;
  base::Duration SecondaryDetectTime;
  double IQRAlpha = 0;
  uint32_t MinDetectCount = 0;
  base::Duration MaxDetectRTT;
  base::Duration DetectTimeout;
  bool operator==(const MsgCheckConfig&) const = default;
};
BASE_GO_RECORD(MsgCheckConfig, QuicDetectTime, PrimaryDetectTime, SecondaryDetectTime, IQRAlpha,
               MinDetectCount, MaxDetectRTT, DetectTimeout)

struct EnableAccConfig {
  double LossRate = 0;
  base::Duration QuicRTT;
  base::Duration AvgRTT;
  base::Duration JitterRTT;
  base::Duration MdevRTT;
  base::Duration MaxRTT;
  bool DisableQuicWndDetect = false;
  bool DisableAvgRTTDetect = false;
  bool DisableJitterDetect = false;
  bool DisableLossDetect = false;
  bool operator==(const EnableAccConfig&) const = default;
};
BASE_GO_RECORD(EnableAccConfig, LossRate, QuicRTT, AvgRTT, JitterRTT, MdevRTT, MaxRTT,
               DisableQuicWndDetect, DisableAvgRTTDetect, DisableJitterDetect, DisableLossDetect)

struct DisableAccConfig {
  uint32_t LossCount = 0;
  uint32_t MaxRTTCount = 0;
  base::Duration AvgRTT;
  double ToleranceRate = 0;
  base::Duration MinAvgRTT;
  double SecondaryToleranceRate = 0;
  double SecondaryJitterRate = 0;
  bool EnableLossDetect = false;
  bool EnableMaxRTTDetect = false;
  bool EnablePrimaryAvgRTTDetect = false;
  bool EnablePrimaryDetect = false;
  bool EnableSecondaryDetect = false;
  bool EnableSlaveLossDetect = false;
  bool operator==(const DisableAccConfig&) const = default;
};
BASE_GO_RECORD(DisableAccConfig, LossCount, MaxRTTCount, AvgRTT, ToleranceRate, MinAvgRTT,
               SecondaryToleranceRate, SecondaryJitterRate, EnableLossDetect, EnableMaxRTTDetect,
               EnablePrimaryAvgRTTDetect, EnablePrimaryDetect, EnableSecondaryDetect,
               EnableSlaveLossDetect)

struct MetricUserConfig {
  MsgProbeConfig ProbeCfg;
  MsgCheckConfig CheckCfg;
  EnableAccConfig EnableAcc;
  DisableAccConfig DisableAcc;
  bool operator==(const MetricUserConfig&) const = default;
};
BASE_GO_RECORD(MetricUserConfig, ProbeCfg, CheckCfg, EnableAcc, DisableAcc)

struct MetricConfig {
  int BindSrcPort = 0;
  MetricUserConfig UserCfg;
  bool operator==(const MetricConfig&) const = default;
};
BASE_GO_RECORD(MetricConfig, BindSrcPort, UserCfg)

// The values answered for a mode without an entry ("T2ACC" in practice).
MetricUserConfig DefaultUserCfg();
// The built-in entry of a mode name, or the fallback with port 0 for other names.
MetricConfig BuiltinMetricConfig(std::string_view mode);

// The secondary rates the disable check uses: the built-in entries hold 0, which would make
// the check pass on any path, so 0 means the fallback's 1.0 and 0.8 there. The table and its
// dump keep the stored values.
double EffectiveSecondaryToleranceRate(const DisableAccConfig& c);
double EffectiveSecondaryJitterRate(const DisableAccConfig& c);

// Getters of the process-wide table; copies, the fallback for a name without an entry.
MsgProbeConfig GetMsgProbeConfig(std::string_view mode);
MsgCheckConfig GetMsgCheckConfig(std::string_view mode);
EnableAccConfig GetEnableAccConfig(std::string_view mode);
MetricUserConfig GetUserConfig(std::string_view mode);
int GetSpeedModeBindPort(std::string_view mode);
bool GetIsEnhancedVersion();

// Stores `cfg` (internal units) for mode 1, 2, 3 or 100 and the enhanced flag (also on the
// error "unsupport mode %d").
base::Error SetMetricCfg(int mode, bool enhanced, const MetricUserConfig& cfg);
// "%s Config:\n%+v\n\n" per entry, in the order of the mode names.
std::string GetMetricConfig();

// The first validation failure of a record in file units. After the field checks, a
// duration whose nanosecond value would not fit a signed 64-bit number is refused.
base::Error CheckUserCfg(const MetricUserConfig& cfg);
// File units to internal units; `cfg` must have passed CheckUserCfg.
MetricUserConfig ConvertUserCfg(MetricUserConfig cfg);

// Receives status reports of the configuration path (code -1 with the error text on a
// rejected record). Installed by the metric service; nothing is sent while none is set.
using MetricStatusSink = std::function<void(int code, const std::string& text)>;
void SetMetricStatusSink(MetricStatusSink sink);

// Validates, converts and stores a record in file units for mode 1, 2, 3 or 100.
base::Error SetMetricConfig(int mode, bool enhanced, const MetricUserConfig& cfg);

// Puts the built-in table and a clear enhanced flag back (tests only).
void ResetMetricConfigForTest();

}  // namespace corvane::speedtest
