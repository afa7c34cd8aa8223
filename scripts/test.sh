#!/usr/bin/env bash
# Builds the default, address-sanitizer and thread-sanitizer configurations and runs their tests.
# The thread-sanitizer run covers the concurrent code (label "tsan"); each fuzz target then runs
# for a short fixed time under libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
for preset in default asan tsan; do
  cmake --preset "$preset" >/dev/null
done
cmake --build --preset default -j "$jobs"
cmake --build --preset asan -j "$jobs"
cmake --build --preset tsan -j "$jobs"
export GOCACHE="${GOCACHE:-$PWD/build/gocache}" GO111MODULE=off GOPROXY=off
ctest --preset tsan -L tsan -j "$jobs"
ctest --preset asan -j "$jobs"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
ctest --preset default -j "$jobs"
