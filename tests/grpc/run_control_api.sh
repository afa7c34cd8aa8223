#!/usr/bin/env bash
# The control API against Node's independent gRPC stack: installs the pinned client packages
# (package-lock.json, npm ci) into the build tree once per lock-file change, then runs
# control_api_test.js against control-api-harness. Without node, npm or the registry the test
# is skipped (77), or failed under CORVANE_REQUIRE_ORACLES=1.
# Usage: run_control_api.sh BIN_DIR BUILD_DIR
set -euo pipefail
bin=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../oracle_require.sh"
require_program control_api node
require_program control_api npm

# scripts/setup.sh installs them beside this script; otherwise the build tree gets its own.
if [ -d "$here/node_modules" ] && (cd "$here" && npm ls --offline >/dev/null 2>&1); then
  NODE_PATH=$here/node_modules exec timeout 240 node "$here/control_api_test.js" "$bin"
fi
deps=$build/tests/grpc-node
want=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [ ! -d "$deps/node_modules" ] || [ "$(cat "$deps/.lock-sha256" 2>/dev/null)" != "$want" ]; then
  rm -rf "$deps" && mkdir -p "$deps"
  cp "$here/package.json" "$here/package-lock.json" "$deps/"
  if ! (cd "$deps" && timeout 240 npm ci --no-audit --no-fund --ignore-scripts >npm.log 2>&1); then
    cat "$deps/npm.log" >&2
    if [ "${CORVANE_REQUIRE_ORACLES:-}" = 1 ]; then
      echo "control_api: FAILED: npm ci could not install @grpc/grpc-js and @grpc/proto-loader" >&2
      exit 1
    fi
    echo "control_api: skipped: npm ci could not install @grpc/grpc-js and @grpc/proto-loader" >&2
    exit 77
  fi
  echo "$want" >"$deps/.lock-sha256"
fi
NODE_PATH=$deps/node_modules exec timeout 240 node "$here/control_api_test.js" "$bin"
