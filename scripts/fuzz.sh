#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) and runs each one for a
# short fixed time. Seconds per target: first argument, default 10. A target whose folder
# tests/fuzz_seeds/<target> exists starts from those inputs as well (new finds go to the
# build's corpus, the seeds stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzz_targets >/dev/null
mapfile -t targets < <(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets found" >&2
  exit 1
fi
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  dirs=("$corpus")
  if [[ -d tests/fuzz_seeds/$name ]]; then dirs+=("tests/fuzz_seeds/$name"); fi
  if "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "${dirs[@]}" \
      >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: ok (${seconds}s)"
  else
    echo "fuzz $name: FAILED"
    tail -n 40 "build/fuzz/$name.log"
    failed=1
  fi
done
exit $failed
