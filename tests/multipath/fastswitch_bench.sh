#!/usr/bin/env bash
# Figures of fast switching (--sch-mode 6) through outages of the primary link, over two
# 20 Mbit/s links in namespaces: per run one JSON line (outage_figures.py), then a table of the
# gap at the switch and when the link comes back, beside the detection threshold plus one RTT,
# with the machine's load at the start of each run.
#   fastswitch_bench.sh BIN_DIR [RUNS] [BYTES]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
runs=${2:-3}
bytes=${3:-32MiB}
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for mode in drop down; do
  for ((r = 1; r <= runs; r++)); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    echo "== outage by $mode, run $r, load $load"
    out=$(OUTAGE=$mode OUTAGE_AFTER=0.3 OUTAGE_FOR=3 bash "$here/fastswitch_netns.sh" "$bin" "$bytes" 20mbit |
      grep -E '^\{"ok"|^outage on')
    echo "${out:-run failed}"
    link=$(sed -n 's/^outage on \(c[0-9]*\).*/\1/p' <<<"$out")
    fig=$(grep '^{' <<<"$out")
    echo "$mode ${link:-?} $load ${fig:-{\}}" >> "$rows"
  done
done
python3 - "$rows" <<'PY'
import json, sys
cols = ["switch_gap_ms", "switch_first_ms", "switch_half_ms", "target_ms", "return_gap_ms",
        "return_starts_ms", "stall_ms", "onset_ms", "ok"]
print("\noutage link load  " + "  ".join(cols))
for line in open(sys.argv[1]):
    mode, link, load, fig = line.split(" ", 3)
    j = json.loads(fig)
    print(f"{mode:6} {link:4} {load:5} " + "  ".join(f"{str(j.get(c, '-')):>{len(c)}}" for c in cols))
PY
