#!/usr/bin/env bash
# Figures of fast switching (--sch-mode 6) through link outages, over two 20 Mbit/s links in
# namespaces: each link in turn (the busy one, whose path carried the most, and the idle one), in
# echo and in a download, by drop and by link down. Per run one JSON line (outage_figures.py),
# then a table of the gap at the switch and when the link comes back, beside the detection
# threshold plus one RTT, with the machine's load at the start of each run. The cases take turns
# round by round, so a change of load does not land on one case.
#   fastswitch_bench.sh BIN_DIR [RUNS] [BYTES]
# Environment: MODES (echo source), LINKS (busy idle), OUTAGES (drop down).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
runs=${2:-3}
bytes=${3:-32MiB}
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for ((r = 1; r <= runs; r++)); do
  for outage in ${OUTAGES:-drop down}; do
    for transfer in ${MODES:-echo source}; do
      for which in ${LINKS:-busy idle}; do
        load=$(cut -d' ' -f1 /proc/loadavg)
        echo "== $transfer, outage of the $which link by $outage, run $r, load $load"
        out=$(MODE=$transfer OUTAGE_LINK=$which OUTAGE=$outage OUTAGE_AFTER=0.3 OUTAGE_FOR=3 \
          bash "$here/fastswitch_netns.sh" "$bin" "$bytes" 20mbit | grep -E '^\{"ok"|^outage on')
        echo "${out:-run failed}"
        link=$(sed -n 's/^outage on \(c[0-9]*\).*/\1/p' <<<"$out")
        fig=$(grep '^{' <<<"$out")
        echo "$outage $transfer $which ${link:-?} $load ${fig:-{\}}" >> "$rows"
      done
    done
  done
done
python3 - "$rows" <<'PY'
import json, sys
cols = ["switch_gap_ms", "switch_first_ms", "switch_half_ms", "target_ms", "return_gap_ms",
        "return_starts_ms", "stall_ms", "onset_ms", "live_demoted", "demoted_before", "ok"]
print("\noutage transfer which link load  " + "  ".join(cols))
for line in sorted(open(sys.argv[1]), key=lambda l: l.split(" ", 3)[:3]):
    outage, transfer, which, link, load, fig = line.split(" ", 5)
    j = json.loads(fig)
    print(f"{outage:6} {transfer:8} {which:5} {link:4} {load:5} " +
          "  ".join(f"{str(j.get(c, '-')):>{len(c)}}" for c in cols))
PY
