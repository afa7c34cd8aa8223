#!/usr/bin/env bash
# Checks that the layers point one way: production code never includes the test tools (nor
# links them), the client never reaches into tools/, quic/internal does not reach up into congestion or ackhandler, and ackhandler
# does not reach into the handshake. Tests (*_test.cc, *_fuzz.cc, *_bench.cc) may include
# what they test against. Prints each offending include and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Edges tolerated for now, each "file -> header"; none are.
allowed=()

failed=0
# rule FROM_DIR HEADER_PREFIX WHY
rule() {
  local from=$1 to=$2 why=$3
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    local file=${hit%%:*} header
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")
    case $file in
      quic/test_tools/* | mpcore/test_tools/* | *_test.cc | *_fuzz.cc | *_bench.cc) continue ;;
    esac
    local edge="$file -> $header" ok=0
    for a in "${allowed[@]+"${allowed[@]}"}"; do [ "$a" = "$edge" ] && ok=1; done
    if ((ok)); then
      echo "layering: known edge (allowed until removed): $edge"
    else
      echo "layering: $edge: $why"
      failed=1
    fi
  done < <(grep -rHE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$to" $from \
             --include='*.h' --include='*.cc' || true)
}

rule "base quic" "quic/test_tools/" "production code includes a test tool"
rule "base quic mpcore" "mpcore/test_tools/" "production code includes a test tool"
rule "base quic mpcore" "tools/" "the client includes a test tool (the test gateway's parts live there)"
rule "quic/internal" "quic/(congestion|ackhandler)/" "quic/internal sits below congestion and ackhandler"
rule "quic/ackhandler" "quic/internal/handshake/" "ackhandler sits below the handshake"

# A production library links the test tools only through TEST_DEPS.
while IFS= read -r f; do
  case $f in quic/test_tools/*) continue ;; esac
  if tr '\n' ' ' <"$f" | sed -E 's/TEST_DEPS.*//' | grep -q 'quic_test_tools'; then
    echo "layering: $f: a production library links quic_test_tools"
    failed=1
  fi
done < <(find base quic -name CMakeLists.txt | sort)
while IFS= read -r f; do
  case $f in mpcore/test_tools/*) continue ;; esac
  if tr '\n' ' ' <"$f" | sed -E 's/TEST_DEPS.*//' | grep -q 'corvane_test_tools_'; then
    echo "layering: $f: a production library links the transport test tools"
    failed=1
  fi
done < <(find mpcore -name CMakeLists.txt | sort)

# Nor does the client link the test gateway's control responder.
while IFS= read -r f; do
  if grep -q 'gateway_control' "$f"; then
    echo "layering: $f: the client links the test gateway's control responder"
    failed=1
  fi
done < <(find base quic mpcore -name CMakeLists.txt | sort)

if ((failed)); then
  echo "layering check failed" >&2
  exit 1
fi
echo "layering: ok"
