#!/usr/bin/env python3
"""Figures of a transfer through an outage, from mpq-client's --progress-ms trace.

  outage_figures.py CLIENT_STDOUT T0_MS T1_MS NIC [--require-switch] [--require-disable MS]

T0_MS/T1_MS are the wall-clock bounds of the outage on interface NIC. Prints one JSON line:
the recovery time (from the outage's start until a 250 ms window carries half the goodput
before it again),
the longest stall without any goodput that overlaps the outage, goodput before/during/after, the failing
path's state changes, and the other paths' bytes during the outage. With --require-switch the
transfer must be whole (equal hashes), the other paths must carry data during the outage and
the goodput then must stay above a quarter of its rate before;
with --require-disable MS the path on NIC must leave state 100 within MS of T0 and be back at
100 before the end.
"""
import json
import sys


def main():
    args = sys.argv[1:]
    out, t0, t1, nic = args[0], int(args[1]), int(args[2]), args[3]
    require_switch = "--require-switch" in args
    disable_ms = int(args[args.index("--require-disable") + 1]) if "--require-disable" in args else None
    lines = [json.loads(l) for l in open(out) if l.startswith("{")]
    trace = [l for l in lines if l.get("progress")]
    final = [l for l in lines if "ok" in l][-1]
    if len(trace) < 3:
        sys.exit(f"outage_figures: only {len(trace)} progress lines")

    # Longest run without received bytes that overlaps the outage.
    gap, gap_from = 0, None
    last_growth = trace[0]["unix_ms"]
    for prev, cur in zip(trace, trace[1:]):
        if cur["received"] > prev["received"]:
            stall_end = cur["unix_ms"]
            if stall_end >= t0 and last_growth <= t1 and stall_end - last_growth > gap:
                gap, gap_from = stall_end - last_growth, last_growth
            last_growth = cur["unix_ms"]

    def at(t):  # the last sample at or before t
        best = trace[0]
        for s in trace:
            if s["unix_ms"] <= t:
                best = s
        return best

    def rate(a, b):
        dt = (b["unix_ms"] - a["unix_ms"]) / 1000
        return round((b["received"] - a["received"]) * 8 / dt / 1e6, 2) if dt > 0 else 0.0

    first, s0, s1, last = trace[0], at(t0), at(t1), trace[-1]
    # Recovery: from the outage's start until a 250 ms window carries half the rate before it
    # again, after the goodput first fell below that.
    rate_before = rate(first, s0)
    recovery, fell = None, False
    for a in (s for s in trace if s["unix_ms"] >= t0):
        b = next((s for s in trace if s["unix_ms"] >= a["unix_ms"] + 250), None)
        if b is None:
            break
        half = rate(a, b) >= 0.5 * rate_before
        if not half:
            fell = True
        elif fell:
            recovery = b["unix_ms"] - t0
            break
    own = {p["id"] for s in trace for p in s["paths"] if p["nic"] == nic and p["id"] != 0}
    changes = []
    state = {}
    for s in trace:
        for p in s["paths"]:
            if p["id"] in own and state.get(p["id"]) != p["state"]:
                state[p["id"]] = p["state"]
                changes.append({"id": p["id"], "state": p["state"], "at_ms": s["unix_ms"] - t0})
    srtt = max((p["srtt_ms"] for p in s0["paths"] if p["id"] in own), default=0.0)
    # The fast-switching alarm: max(MinDelayUntilLost, (1.5 + reordering fraction) SRTT + mean
    # deviation), capped by MaxDelayUntilFailed (the negotiated defaults 150 ms, 1.25 and
    # 460 ms). The trace has no mean deviation, so this is the threshold's lower bound.
    threshold = min(460.0, max(150.0, 2.75 * srtt))
    others = {}
    for p in s1["paths"]:
        if p["id"] in own:
            continue
        before = next((q for q in s0["paths"] if q["id"] == p["id"]), {"tx_bytes": 0, "rx_bytes": 0})
        others[p["id"]] = {"nic": p["nic"], "tx_bytes": p["tx_bytes"] - before["tx_bytes"],
                           "rx_bytes": p["rx_bytes"] - before["rx_bytes"]}
    fig = {
        "ok": final["ok"],
        "outage_ms": t1 - t0,
        "recovery_ms": recovery,
        "stall_ms": gap,
        "stall_starts_ms": None if gap_from is None else gap_from - t0,
        "threshold_ms": round(threshold, 1),
        "srtt_ms": srtt,
        "target_ms": round(threshold + srtt, 1),
        "goodput_before_mbps": rate_before,
        "goodput_during_mbps": rate(s0, s1),
        "goodput_after_mbps": rate(s1, last),
        "received_during": s1["received"] - s0["received"],
        "state_changes": changes,
        "others_during": others,
    }
    print(json.dumps(fig))
    problems = []
    if require_switch:
        if not final["ok"]:
            problems.append("transfer not whole: " + json.dumps(final.get("hashes", final)))
        # Data lost on the failed path must move too, or the stream waits for the link.
        if fig["goodput_during_mbps"] < 0.25 * rate_before:
            problems.append("goodput during the outage %.2f Mbit/s, before %.2f" %
                            (fig["goodput_during_mbps"], rate_before))
        if not any(o["tx_bytes"] > 64 * 1024 for o in others.values()):
            problems.append("the other paths carried no data during the outage")
    if disable_ms is not None:
        if not final["ok"]:
            problems.append("transfer not whole")
        down = [c for c in changes if c["state"] != 100 and 0 <= c["at_ms"] <= disable_ms]
        if not down:
            problems.append(f"the path on {nic} stayed enabled {disable_ms} ms after the outage began")
        ends = {c["id"]: c["state"] for c in changes}
        if not any(v == 100 for v in ends.values()):
            problems.append(f"the path on {nic} was not enabled again: {changes}")
    if problems:
        sys.exit("outage_figures: " + "; ".join(problems))


if __name__ == "__main__":
    main()
