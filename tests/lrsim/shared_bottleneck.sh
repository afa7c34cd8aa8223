#!/bin/sh
# Prints simulator figures (not pass/fail): a connection's two paths behind one bottleneck with
# a single-path connection of the same controller beside them, and the share of the goodput the
# two paths got together. Coupled OLIA targets about one fair share (0.5); uncoupled senders
# (cubic) take about two of three.
#   usage: tests/lrsim/shared_bottleneck.sh [path/to/lrsim] [seconds]
set -eu
LRSIM=${1:-build/default/bin/lrsim}
SECS=${2:-120}

SUMMARY=$(cat <<'PY'
import json, sys
case, cc = sys.argv[1], sys.argv[2]
d = json.load(sys.stdin)
print("| %-32s | %-5s | %6.4f | %8.4f | %8.4f | %s | %d |" % (
    case, cc, d["share"], d["goodput_mbps"], d["competitor"]["goodput_mbps"],
    " + ".join("%.4f" % p["goodput_mbps"] for p in d["paths"]), d["invariant_violations"]))
PY
)

run() {
  case=$1
  cc=$2
  shift 2
  "$LRSIM" link --cc "$cc" --competitor "$cc" --shared-bottleneck 1 --seconds "$SECS" "$@" |
    python3 -c "$SUMMARY" "$case" "$cc"
}

echo "| case | cc | share | Mbit/s | single-path Mbit/s | per path | violations |"
echo "|---|---|---|---|---|---|---|"
for cc in olia cubic; do
  run "20Mbit/s, 40+40ms, queue 100" $cc --rate-mbps 20 --rtt-ms 40 --queue-pkts 100 --seed 1 \
    --path 20:40:0
  run "10Mbit/s, 40+40ms, queue 50" $cc --rate-mbps 10 --rtt-ms 40 --queue-pkts 50 --seed 1 \
    --path 10:40:0
  run "20Mbit/s, 40+80ms, queue 100" $cc --rate-mbps 20 --rtt-ms 40 --queue-pkts 100 --seed 1 \
    --path 20:80:0
  run "20Mbit/s, 40+40ms, 0.1% loss" $cc --rate-mbps 20 --rtt-ms 40 --queue-pkts 100 \
    --loss 0.001 --seed 1 --path 20:40:0.001
done
