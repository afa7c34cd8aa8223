#!/usr/bin/env python3
"""Short silences on every link at once, against what each thread of the client and the
gateway did meanwhile (see silence_netns.sh).

  silence_report.py --sample OUT PID...   every 5 ms, each thread's CPU time and run-queue wait
                                          of PID and its descendants, one JSON line per round
  silence_report.py --report DIR [MS]     silences of at least MS (100) in DIR/c1.pcap and
                                          DIR/c2.pcap, and the threads of DIR/sched.jsonl in each

A thread's time in a silence splits into running (CPU), runnable but not running (the run
queue's wait: the machine gave it no CPU) and the rest (it slept: waiting for a timer, a
socket, a lock or a channel). The kernel adds a wait to the thread's count only when the thread
runs again, so each silence's window ends 50 ms after it.
"""
import json
import os
import struct
import sys
import time


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def sample(out, pids):
    procs = []
    with open(out, "w") as f:
        for n in range(40000):  # 200 s at most
            if n % 40 == 0:
                procs = sorted({d for p in pids for d in descendants(p)})
            now = time.time() * 1000
            rows = {}
            for p in procs:
                try:
                    comm_p = open(f"/proc/{p}/comm").read().strip()
                    for t in os.listdir(f"/proc/{p}/task"):
                        base = f"/proc/{p}/task/{t}"
                        cpu, wait, _ = open(base + "/schedstat").read().split()
                        rows[t] = [comm_p, open(base + "/comm").read().strip(), int(cpu), int(wait)]
                except OSError:
                    continue
            if not rows and n > 200:
                return
            f.write(json.dumps({"t": now, "threads": rows}) + "\n")
            time.sleep(0.005)


def pcap_times(path, client_prefix):
    """(unix ms, outgoing) of every packet in a pcap of Ethernet frames."""
    data = open(path, "rb").read()
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    scale = 1e-3 if magic == 0xA1B2C3D4 else 1e-6  # microsecond or nanosecond stamps
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        src = ".".join(str(b) for b in frame[26:30])
        out.append((sec * 1000 + frac * scale, src.startswith(client_prefix)))
    return out


def report(d, min_ms):
    links = {}
    for i in (1, 2):
        p = os.path.join(d, f"c{i}.pcap")
        if os.path.exists(p):
            links[i] = pcap_times(p, f"198.18.{i}.2")
    every = sorted(t for pkts in links.values() for t, _ in pkts)
    if len(every) < 2:
        sys.exit("silence_report: no packets captured")
    rounds = [json.loads(l) for l in open(os.path.join(d, "sched.jsonl")) if l.startswith("{")]
    print(f"{len(every)} packets from {every[0]:.0f} to {every[-1]:.0f} ms; "
          f"{len(rounds)} thread samples")
    # One side silent while the other still sends shows which process stopped.
    kinds = [("every link, both directions", every, None),
             ("the client sent nothing", sorted(t for p in links.values() for t, o in p if o), "mpq-client"),
             ("the gateway sent nothing", sorted(t for p in links.values() for t, o in p if not o), "mpq-gateway")]
    for kind, times, proc in kinds:
        silences = [(a, b) for a, b in zip(times, times[1:]) if b - a >= min_ms]
        print(f"\n{len(silences)} silences of {min_ms:.0f} ms or more: {kind}")
        for a, b in silences:
            describe(a, b, every[0], links, rounds, proc)


def describe(a, b, first, links, rounds, proc):
    print(f"silence {b - a:.0f} ms from {a:.0f} (+{a - first:.0f} ms into the run)")
    for i, pkts in links.items():
        outs = [t for t, o in pkts if o and t <= a + 0.001]
        ins = [t for t, o in pkts if not o and t <= a + 0.001]
        during = sum(1 for t, _ in pkts if a < t < b)
        last_out = f"{outs[-1] - a:.1f}" if outs else "-"
        last_in = f"{ins[-1] - a:.1f}" if ins else "-"
        print(f"  c{i}: last packet out {last_out} ms, in {last_in} ms before; {during} packets in it")
    # A thread's run-queue wait is counted when it gets the CPU again, which is about when the
    # silence ends: the window reaches a little past it.
    before = [r for r in rounds if r["t"] <= a]
    after = [r for r in rounds if r["t"] >= b + 50]
    if not before or not after:
        print("  no thread samples around it")
        return
    r0, r1 = before[-1], after[0]
    span = r1["t"] - r0["t"]
    print(f"  threads over {span:.0f} ms ({r0['t'] - a:.0f} to +{r1['t'] - b:.0f} ms):"
          " cpu / run-queue wait / slept ms")
    for tid, (p, name, cpu1, wait1) in sorted(r1["threads"].items(), key=lambda kv: (kv[1][0], kv[1][1])):
        if proc and p != proc:
            continue
        cpu0, wait0 = r0["threads"].get(tid, [p, name, cpu1, wait1])[2:4]
        cpu, wait = (cpu1 - cpu0) / 1e6, (wait1 - wait0) / 1e6
        if cpu + wait < 1:
            continue
        print(f"    {p:12} {name:16} {tid:>7} {cpu:7.1f} {wait:7.1f} {span - cpu - wait:7.1f}")
    # The sampler's own lag shows whether the machine starved everything at its priority too.
    gaps = [q["t"] - p["t"] for p, q in zip(rounds, rounds[1:]) if a <= q["t"] <= b + 50]
    if gaps:
        print(f"  sampler: {len(gaps)} rounds, longest between two {max(gaps):.0f} ms")


def main():
    if sys.argv[1] == "--sample":
        sample(sys.argv[2], [int(p) for p in sys.argv[3:]])
    else:
        report(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 100.0)


if __name__ == "__main__":
    main()
