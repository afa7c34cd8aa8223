#!/usr/bin/env bash
# Figures of fast switching (--sch-mode 6) through outages of the primary link, over two
# 20 Mbit/s links in namespaces: per run one JSON line with the goodput gap against the
# detection threshold plus one RTT, goodput before/during/after and the state changes.
#   fastswitch_bench.sh BIN_DIR [RUNS] [BYTES]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
runs=${2:-3}
bytes=${3:-32MiB}
for mode in drop down; do
  for ((r = 1; r <= runs; r++)); do
    echo "== outage by $mode, run $r"
    OUTAGE=$mode OUTAGE_AFTER=0.3 OUTAGE_FOR=3 bash "$here/fastswitch_netns.sh" "$bin" "$bytes" 20mbit |
      grep -E '^\{"ok"|^outage on' || echo "run failed"
  done
done
