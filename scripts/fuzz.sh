#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan: they live in the asan tree,
# beside the tests) and runs each one for a short fixed time, as many at once as there are
# cores. Seconds per target: first argument, default 10. A target whose folder
# tests/fuzz_seeds/<target> exists starts from those inputs as well (new finds go to the
# tree's corpus, the seeds stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
jobs=$(nproc)
tree=build/asan
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target fuzz_targets >/dev/null
mapfile -t targets < <(find "$tree" -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets found" >&2
  exit 1
fi
mkdir -p "$tree/fuzz"
run_one() {  # target seconds tree
  local t=$1 name corpus
  name=$(basename "$t")
  corpus=$3/fuzz/corpus/$name
  mkdir -p "$corpus"
  local seeds=()
  [ -d "tests/fuzz_seeds/$name" ] && seeds=("tests/fuzz_seeds/$name")
  if "$t" -max_total_time="$2" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" \
      >"$3/fuzz/$name.log" 2>&1; then
    echo ok >"$3/fuzz/$name.result"
  else
    echo FAILED >"$3/fuzz/$name.result"
  fi
}
export -f run_one
rm -f "$tree"/fuzz/*.result
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$tree"
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  if [ "$(cat "$tree/fuzz/$name.result" 2>/dev/null)" = ok ]; then
    echo "fuzz $name: ok (${seconds}s)"
  else
    echo "fuzz $name: FAILED"
    tail -n 40 "$tree/fuzz/$name.log"
    failed=1
  fi
done
exit $failed
