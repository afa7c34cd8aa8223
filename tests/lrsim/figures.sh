#!/bin/sh
# Prints simulator figures (not pass/fail): for every controller over a set of paths, the
# utilization, the retransmission ratio (retransmitted bytes / sent bytes), whether all the
# data the application offered was delivered, and the target of each figure.
#   usage: tests/lrsim/figures.sh [path/to/lrsim] [seconds]
set -eu
LRSIM=${1:-build/default/bin/lrsim}
SECS=${2:-30}

SUMMARY=$(cat <<'PY'
import json, sys
case, cc, target = sys.argv[1], sys.argv[2], sys.argv[3]
d = json.load(sys.stdin)
print("| %-34s | %-5s | %11.4f | %12.4f | %-9s | %10s | %d | %s |" % (
    case, cc, d["utilization"], d["retransmission_ratio"],
    "yes" if d["all_data_delivered"] else "NO", d["completion_s"], d["invariant_violations"],
    target))
PY
)

run() {
  case=$1
  cc=$2
  target=$3
  shift 3
  "$LRSIM" link --cc "$cc" --seconds "$SECS" "$@" | python3 -c "$SUMMARY" "$case" "$cc" "$target"
}

echo "| case | cc | utilization | retrans ratio | all data | completion s | violations | target |"
echo "|---|---|---|---|---|---|---|---|"
# Queues of one BDP in 1280-byte packets on the wire.
for cc in bbr cubic olia; do
  case $cc in
    bbr) u20=">= 0.9"; u100=">= 0.95" ;;
    cubic) u20=">= 0.85"; u100=">= 0.9" ;;
    olia) u20="-"; u100=">= 0.9" ;;
  esac
  run "20Mbit/s 50ms, 1-BDP queue" $cc "util $u20, retrans <= 0.2" \
    --rate-mbps 20 --rtt-ms 50 --queue-pkts 98 --seed 1
  run "100Mbit/s 200ms, 1-BDP queue" $cc "util $u100, retrans <= 0.2" \
    --rate-mbps 100 --rtt-ms 200 --queue-pkts 1953 --seed 1
  run "1Mbit/s 300ms, queue 5" $cc "retrans <= 0.2, all data" \
    --rate-mbps 1 --rtt-ms 300 --queue-pkts 5 --seed 1
  run "1Mbit/s 300ms, queue 5, no 1st sample" $cc "(worst case, no target)" \
    --rate-mbps 1 --rtt-ms 300 --queue-pkts 5 --seed 1 --rtt-sample-before-data 0
  run "1Mbit/s 100ms, queue 10, outage 5-8s" $cc "retrans <= 0.2, all data" \
    --rate-mbps 1 --rtt-ms 100 --queue-pkts 10 --seed 1 --blackout 5-8
  run "20Mbit/s 50ms, 2% loss" $cc "retrans <= 0.2, all data" \
    --rate-mbps 20 --rtt-ms 50 --queue-pkts 98 --loss 0.02 --seed 1
  run "20Mbit/s 50ms, 10% loss" $cc "retrans <= 0.2 (2 x loss), all data" \
    --rate-mbps 20 --rtt-ms 50 --queue-pkts 98 --loss 0.1 --seed 1
done
run "2 x 10Mbit/s 50ms" olia "util >= 0.9 of combined" \
  --rate-mbps 10 --rtt-ms 50 --queue-pkts 49 --seed 1 --path 10:50:0
run "10Mbit/s 40ms + 5Mbit/s 80ms" olia "util >= 0.9 of combined" \
  --rate-mbps 10 --rtt-ms 40 --queue-pkts 40 --seed 1 --path 5:80:0
