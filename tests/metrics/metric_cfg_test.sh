#!/usr/bin/env bash
# The configuration tool on the example files: the built-in table has four entries; a short
# quic window is raised to the probe period, the loss rate is read in percent and zero
# secondary rates take their defaults; rejected records keep the built-in entry.
# Usage: metric_cfg_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1 src=$2
fail() { echo "FAIL: $*"; exit 1; }
[ "$("$bin/metric-cfg" -dump | grep -c ' Config:$')" = 4 ] || fail "not four entries"
"$bin/metric-cfg" -dump | grep -A1 '^Bonding Config:' | tail -1 |
  grep -q '^{BindSrcPort:1011 UserCfg:{ProbeCfg:{FastProbeInterval:200ms NormalProbeInterval:1s MinTimeForSelectProbePoint:3s} CheckCfg:{QuicDetectTime:10s PrimaryDetectTime:1m0s' ||
  fail "built-in Bonding line"
out=$("$bin/metric-cfg" -file "$src/tests/metrics/config/short-quic.json" -dump)
bonding=$(grep -A1 '^Bonding Config:' <<<"$out" | tail -1)
for want in 'QuicDetectTime:1s ' 'LossRate:0.1 ' 'SecondaryToleranceRate:1 SecondaryJitterRate:0.8 '; do
  grep -qF "$want" <<<"$bonding" || fail "missing $want in $bonding"
done
out=$("$bin/metric-cfg" -file "$src/tests/metrics/config/rejected.json" -dump)
grep -qx 'bonding: minAvgRTT 0 is invalid' <<<"$out" || fail "minAvgRTT text: $out"
grep -qx 'redundant: SecondaryToleranceRate -0.5 is invalid' <<<"$out" || fail "rate text: $out"
grep -qx '\[Metric\] SetMetricConfig mode:1, check err: minAvgRTT 0 is invalid' <<<"$out" || fail "log line"
grep -A1 '^Bonding Config:' <<<"$out" | tail -1 | grep -q 'MinAvgRTT:0s SecondaryToleranceRate:0 ' ||
  fail "rejected record replaced the built-in entry"
echo ok
