#!/usr/bin/env bash
# Builds the default, address-sanitizer and thread-sanitizer configurations and runs their tests.
# The thread-sanitizer run covers the concurrent code (label "tsan"); each fuzz target then runs
# for a short fixed time under libFuzzer. Each step prints how long it took. The sanitizer trees
# build only what their tests run: every test program (asan), the "tsan" ones (tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# CI must not pass by skipping the reference programs the tests compare against.
export CORVANE_REQUIRE_ORACLES=1
export GOCACHE="${GOCACHE:-$PWD/build/gocache}" GO111MODULE=off GOPROXY=off

total_start=$SECONDS
step() {  # name command...
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}
configure() {
  for preset in default asan tsan; do
    cmake --preset "$preset" >/dev/null
  done
}

step setup bash scripts/setup.sh
step layering bash scripts/check_layering.sh
step configure configure
step "build default" cmake --build --preset default -j "$jobs"
step "build asan" cmake --build --preset asan -j "$jobs" --target test_programs
step "build tsan" cmake --build --preset tsan -j "$jobs" --target tsan_tests
step "test tsan" ctest --preset tsan -L tsan -j "$jobs"
step "test asan" ctest --preset asan -j "$jobs"
step fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
step "test default" ctest --preset default -j "$jobs"
echo "== total: $((SECONDS - total_start)) s"
