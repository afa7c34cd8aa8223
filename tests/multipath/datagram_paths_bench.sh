#!/usr/bin/env bash
# The figures of the two-link datagram cases on longer runs: one-way delay histograms with and
# without equalisation, residual loss of redundant datagrams, the samples against the link
# emulators' counters. Needs root.
#   datagram_paths_bench.sh [BUILD_DIR] [SCALE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/default}
exec bash "$here/datagram_paths_netns.sh" "$build/bin" --scale "${2:-3}"
