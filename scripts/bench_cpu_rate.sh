#!/usr/bin/env bash
# Prints CPU seconds per GB on each end of a download at two link rates (a benchmark, not a
# test): over loopback at full speed, then through a pair of network namespaces whose link tbf
# shapes to RATE (default 50mbit) both ways. The test gateway sends (`--mode source`), the
# client receives one stream. Each line gives goodput, each end's user+system CPU seconds per
# GB, its context switches per second (voluntary + involuntary, all threads, from the kernel's
# rusage of the process) and per MB moved, and the load average it was taken at. A slow link
# spends its CPU on wake-ups: every park and wake of a thread is a context switch, so the two
# columns move together.
#   scripts/bench_cpu_rate.sh [BUILD_DIR]
#   LOOP_BYTES=512MiB  SHAPED_BYTES=48MiB  RATE=50mbit  RUNS=1
# The shaped run needs root and network namespaces; it is skipped with a message otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$(cd "$build/bin" && pwd)
loop_bytes=${LOOP_BYTES:-512MiB}
shaped_bytes=${SHAPED_BYTES:-48MiB}
rate=${RATE:-50mbit}
runs=${RUNS:-1}
source "$root/scripts/loopback_pki.sh"
export bin work

# run.py LABEL GW_WRAP CLIENT_WRAP LISTEN GW_ADDR BYTES: both programs as children of one
# Python, so wait4 hands over each one's rusage (every thread, for its whole life).
cat > "$work/run.py" <<'PY'
import json, os, subprocess, sys, time
label, gw_wrap, cl_wrap, listen, gw_addr, nbytes = sys.argv[1:7]
b, w = os.environ["bin"], os.environ["work"]
gw_cmd = gw_wrap.split() + [b + "/mpq-gateway", "--quiet", "--mode", "source", "--listen", listen,
                           "--cert", w + "/chain.pem", "--key", w + "/pki/leaf_ec.key"]
gw_out = open(w + "/gw.out", "w")
gw = subprocess.Popen(gw_cmd, stdout=gw_out, stderr=subprocess.DEVNULL)
addr = None
for _ in range(100):
    try:
        line = open(w + "/gw.out").readline()
        if line:
            addr = json.loads(line)["addrs"][0]
            break
    except (OSError, ValueError):
        pass
    time.sleep(0.1)
if gw_addr != "-" and addr:
    addr = gw_addr + ":" + addr.rsplit(":", 1)[1]
def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])
if not addr:
    gw.kill()
    print("%s: the gateway did not start" % label)
    sys.exit(0)
cl = subprocess.Popen(cl_wrap.split() + [b + "/mpq-client", "--quiet", "--gw", addr,
                      "--server-name", "gw.test", "--ca", w + "/pki/ca.pem", "--streams", "1",
                      "--bytes", nbytes, "--mode", "source"],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
t0 = time.monotonic()
out = cl.stdout.read().decode()
_, status, cru = os.wait4(cl.pid, 0)
secs = time.monotonic() - t0
gw.send_signal(2)
try:
    _, _, gru = os.wait4(gw.pid, 0)
except ChildProcessError:
    gru = None
try:
    j = json.loads(out.strip().splitlines()[-1])
except (ValueError, IndexError):
    print("%s: no result (exit status %d)  load: %s" % (label, status >> 8, load()))
    sys.exit(0)
moved = j["bytes"] * j["streams"]
def side(name, ru):
    cpu = ru.ru_utime + ru.ru_stime
    cs = ru.ru_nvcsw + ru.ru_nivcsw
    return "%s %.2f CPU s/GB, %.0f cs/s, %.1f cs/MB" % (name, cpu / (moved / 1e9), cs / secs,
                                                       cs / (moved / 1e6))
print("%s: %.1f Mbit/s, %s; %s  load: %s" % (label, j.get("goodput_mbps", 0), side("client", cru),
      side("gateway", gru) if gru else "gateway -", load()))
PY

echo "download, 1 stream; CPU seconds per GB and context switches on each end:"
for _ in $(seq "$runs"); do
  python3 "$work/run.py" "loopback $loop_bytes" "" "" 127.0.0.1:0 - "$loop_bytes"
done
netns=$root/tests/netns/netns.sh
if bash "$netns" --check 2>/dev/null; then
  for _ in $(seq "$runs"); do
    bash "$netns" --links 1 --prefix "cpr$$" --rate "1:$rate:$rate" -- sh -c \
      'python3 "$work/run.py" "$0 $1" "ip netns exec $NS_GW" "ip netns exec $NS_CLIENT" \
         "$GW_ADDR_1:0" "$GW_ADDR_1" "$1"' "tbf $rate" "$shaped_bytes"
  done
else
  echo "tbf $rate: skipped (needs root and network namespaces)"
fi
