#!/bin/sh
# Prints simulator figures (not pass/fail): utilization of BBR and Cubic on one 20 Mbit/s,
# 50 ms link with a one-BDP queue, OLIA over two paths, and delivery under 2 % random loss
# and across a 3 s outage. Each line gives the target next to the figure.
#   usage: tests/lrsim/figures.sh [path/to/lrsim] [seconds]
set -eu
LRSIM=${1:-build/default/bin/lrsim}
SECS=${2:-60}
# 20 Mbit/s x 50 ms = 125000 bytes = about 98 packets of 1280 bytes on the wire.
BDP=98

SUMMARY=$(cat <<'PY'
import json, sys
label, target = sys.argv[1], sys.argv[2]
d = json.load(sys.stdin)
print("%-36s utilization=%.4f goodput_mbps=%.3f losses=%d srtt_ms=%s invariant_violations=%d "
      "all_data_delivered=%s  (%s)" % (
          label, d["utilization"], d["goodput_mbps"], d["losses"], d["srtt_ms"],
          d["invariant_violations"], str(d["all_data_delivered"]).lower(), target))
PY
)

run() {
  label=$1
  target=$2
  shift 2
  "$LRSIM" link "$@" | python3 -c "$SUMMARY" "$label" "$target"
}

run "bbr 20Mbit/s 50ms 1-BDP queue" "target utilization >= 0.9" \
  --cc bbr --rate-mbps 20 --rtt-ms 50 --queue-pkts $BDP --loss 0 --seconds "$SECS" --seed 1
run "cubic 20Mbit/s 50ms 1-BDP queue" "target utilization >= 0.85" \
  --cc cubic --rate-mbps 20 --rtt-ms 50 --queue-pkts $BDP --loss 0 --seconds "$SECS" --seed 1
run "olia 2 x 10Mbit/s 50ms" "target utilization >= 0.9 of combined" \
  --cc olia --rate-mbps 10 --rtt-ms 50 --queue-pkts 49 --loss 0 --seconds "$SECS" --seed 1 \
  --path 10:50:0
run "olia 10Mbit/s 40ms + 5Mbit/s 80ms" "target utilization >= 0.9 of combined" \
  --cc olia --rate-mbps 10 --rtt-ms 40 --queue-pkts 40 --loss 0 --seconds "$SECS" --seed 1 \
  --path 5:80:0
for cc in bbr cubic olia; do
  run "$cc 2% random loss" "target all data delivered, 0 violations" \
    --cc $cc --rate-mbps 20 --rtt-ms 50 --queue-pkts $BDP --loss 0.02 --seconds 30 --seed 7
  run "$cc 3s outage at 10s" "target all data delivered, 0 violations" \
    --cc $cc --rate-mbps 20 --rtt-ms 50 --queue-pkts $BDP --loss 0 --seconds 30 --seed 2 \
    --blackout 10-13
done
