#!/usr/bin/env bash
# Builds the default, address-sanitizer and thread-sanitizer configurations and runs their tests.
# The thread-sanitizer run covers the concurrent code (label "tsan"); the address-sanitizer tree
# (clang, with UBSan) runs every test program and holds the libFuzzer targets, each of which
# then runs for a short fixed time. Each step prints how long it took. The sanitizer trees
# build only what their tests run: every test program (asan), the "tsan" ones (tsan).
# With CORVANE_PRUNE_BUILDS=1 (CI) each sanitizer tree is built, tested and removed before the
# next one is built, so the run never needs room for all of them at once.
# The whole run fits a 2-core machine with a cold compiler cache: scripts/ci_budget.sh checks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# CI must not pass by skipping the reference programs the tests compare against.
export CORVANE_REQUIRE_ORACLES=1
export GOCACHE="${GOCACHE:-$PWD/build/gocache}" GO111MODULE=off GOPROXY=off
# Paths inside the tree hash as relative ones, so another clone of it hits the same cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

total_start=$SECONDS
free_space() { df -Ph . | awk 'NR == 2 { print $4 }'; }
step() {  # name command...
  local name=$1 start=$SECONDS
  shift
  echo "== $name (free: $(free_space))"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}
prune() {  # tree
  if [[ ${CORVANE_PRUNE_BUILDS:-0} == 1 ]]; then
    rm -rf "build/$1"
  fi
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
step "build tsan" cmake --build --preset tsan -j "$jobs" --target tsan_tests
step "test tsan" ctest --preset tsan -L tsan -j "$jobs"
prune tsan
step "build asan" cmake --build --preset asan -j "$jobs" --target test_programs
# The namespace scenarios (label netns) drive whole programs for minutes each; they run in the
# default tree, and their programs' memory checks come from the asan tree's own tests.
step "test asan" ctest --preset asan -j "$jobs" -LE netns
step fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
prune asan
step "test default" ctest --preset default -j "$jobs"
echo "== total: $((SECONDS - total_start)) s"
