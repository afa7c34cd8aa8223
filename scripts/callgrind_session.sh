#!/usr/bin/env bash
# Prints the instructions each packet costs in a loopback echo (a benchmark, not a test). The
# test gateway and mpq-client both run under callgrind for one stream, twice: once for SMALL
# bytes (default 2MiB) and once for LARGE (default 10MiB). Start-up (keys, certificates, the
# handshake) costs the same in both runs, so the difference between them over the difference
# in packets is the cost of one more packet. For each side it prints both runs' totals, then
# the instructions and the heap allocations (malloc calls) per packet, where a packet is one
# packed or one opened, and the share of the session's loop task and of the path writer
# tasks (what runs under each, per packet). Instruction counts do not move with the machine's
# load.
# With KEEP=DIR the callgrind files are kept there for callgrind_annotate.
# Usage: scripts/callgrind_session.sh [BUILD_DIR] [SMALL] [LARGE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
small=${2:-2MiB}
large=${3:-10MiB}
bin=$build/bin
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 2; }
source "$root/scripts/loopback_pki.sh"

# One echo of $1 bytes, both sides under callgrind, into $work/client-$1.cg and gw-$1.cg.
run() {
  local bytes=$1
  rm -f "$work/gw.out"
  valgrind --tool=callgrind --callgrind-out-file="$work/gw-$bytes.cg" \
    "$bin/mpq-gateway" --quiet --listen 127.0.0.1:0 --cert "$work/chain.pem" \
    --key "$work/pki/leaf_ec.key" > "$work/gw.out" 2> "$work/gw.err" &
  gw_pid=$!
  for _ in $(seq 600); do [ -s "$work/gw.out" ] && break; sleep 0.1; done
  local addr
  addr=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["addrs"][0])' "$work/gw.out")
  valgrind --tool=callgrind --callgrind-out-file="$work/client-$bytes.cg" \
    "$bin/mpq-client" --quiet --gw "$addr" --server-name gw.test --ca "$work/pki/ca.pem" \
    --streams 1 --bytes "$bytes" --handshake-timeout 60s > "$work/client.out" 2> "$work/client.err" ||
    { echo "client failed ($bytes):"; tail -5 "$work/client.err"; exit 1; }
  kill -INT "$gw_pid"
  wait "$gw_pid" 2>/dev/null || true
  gw_pid=
}
run "$small"
run "$large"
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$work"/*.cg "$KEEP/"; fi
python3 - "$work" "$small" "$large" <<'EOF'
import re, sys

work, small, large = sys.argv[1:]
# The packer's last step, under its earlier name too, so older builds can be compared.
SENT = ("quic::PacketPacker::WritePacket(", "quic::PacketPacker::WriteAndSealPacket(")
# Task entry points whose inclusive cost per packet shows where the work runs.
TASKS = (("loop", "quic::Session::Run("), ("writer", "quic::SendQueue::Run("))
OPENED = "quic::PacketUnpacker::Unpack("
# operator new calls malloc, so only the C entry points are counted.
MALLOC = ("malloc", "calloc", "realloc")

def figures(path):
    names, calls, incl, total = {}, {}, {}, 0
    cfn = None
    callee = None  # the callee whose inclusive cost the next line carries
    for line in open(path, errors="replace"):
        if callee is not None:
            parts = line.split()
            if len(parts) > 1 and parts[1].isdigit():
                incl[callee] = incl.get(callee, 0) + int(parts[1])
            callee = None
            continue
        if line.startswith(("fn=", "cfn=")):
            m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
            if m:
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("cfn="):
                    cfn = m.group(1)
        elif line.startswith("calls=") and cfn is not None:
            calls[cfn] = calls.get(cfn, 0) + int(line.split()[0][6:])
            callee = cfn
            cfn = None
        elif line.startswith(("summary:", "totals:")):
            total = max(total, int(line.split()[1]))
    def count(pred):
        return sum(n for i, n in calls.items() if pred(names.get(i, "")))
    packets = count(lambda s: s.startswith(SENT)) + count(lambda s: s.startswith(OPENED))
    tasks = [sum(n for i, n in incl.items() if names.get(i, "").startswith(fn)) for _, fn in TASKS]
    return total, packets, count(lambda s: s in MALLOC), tasks

for side, name in (("client", "client"), ("gateway", "gw")):
    a = figures("%s/%s-%s.cg" % (work, name, small))
    b = figures("%s/%s-%s.cg" % (work, name, large))
    dp = b[1] - a[1]
    print("%-8s %s: Ir %d, %d packets; %s: Ir %d, %d packets; per packet: Ir %.0f, allocations %.2f"
          % (side, small, a[0], a[1], large, b[0], b[1],
             (b[0] - a[0]) / dp if dp else 0, (b[2] - a[2]) / dp if dp else 0)
          + "".join(", %s task Ir %.0f" % (TASKS[k][0], (b[3][k] - a[3][k]) / dp if dp else 0)
                    for k in range(len(TASKS))))
EOF
