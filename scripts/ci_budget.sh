#!/usr/bin/env bash
# Checks the CI budget before a submission: runs .ci/run on a clean clone of HEAD, pinned to two
# cores and with the compiler cache off (a new CI machine), and prints each step's wall time and
# the CPU seconds of the whole run. CI allows 5,400 s; keep a run under 2,700 s.
# Usage: scripts/ci_budget.sh [--cores LIST] [--cache] [DIR]
#   --cores LIST  CPUs to pin to, as taskset takes them (default 0,1)
#   --cache       keep the compiler cache on (what a kept machine gains)
#   DIR           where the clone goes (default a new folder under /tmp); kept for inspection
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cores=0,1
cache=0
dir=""
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --cache) cache=1; shift ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "ci_budget: unknown option $1" >&2; exit 2 ;;
    *) dir=$1; shift ;;
  esac
done
[ -n "$dir" ] || dir=$(mktemp -d /tmp/ci-budget.XXXXXX)
if [ -e "$dir/.git" ]; then
  echo "ci_budget: $dir holds a clone already; name a new folder" >&2
  exit 2
fi
command -v taskset >/dev/null || { echo "ci_budget: taskset is missing (util-linux)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "ci_budget: /usr/bin/time is missing (Debian's time)" >&2; exit 2; }

git clone -q "$top" "$dir"
log=$dir.log
echo "ci_budget: clone at $dir (HEAD $(git -C "$dir" rev-parse --short HEAD)), cores $cores," \
  "cache $([ $cache = 1 ] && echo on || echo off), log $log"
env_cache=()
((cache)) || env_cache=(CCACHE_DISABLE=1)
start=$SECONDS
set +e
(cd "$dir" && env CI=true "${env_cache[@]}" /usr/bin/time -v -o "$log.time" \
  taskset -c "$cores" bash .ci/run </dev/null >"$log" 2>&1)
rc=$?
set -e
wall=$((SECONDS - start))
echo "ci_budget: .ci/run exited $rc after $wall s"
echo "steps (wall seconds):"
grep -E '^== .*: [0-9]+ s$' "$log" | sed 's/^== /  /'
awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
  END { printf "CPU seconds: %.0f (user %.0f, system %.0f); largest process %.0f MiB\n", u + s, u, s, m / 1024 }' \
  "$log.time"
grep -E '^[0-9]+% tests passed|tests failed out of|Total Test time' "$log" | sed 's/^/  /' || true
exit $rc
