#!/usr/bin/env python3
"""Figures of a transfer through an outage, from mpq-client's --progress-ms trace.

  outage_figures.py CLIENT_STDOUT T0_MS T1_MS NIC [--onset MS] [--return MS]
                    [--require-switch] [--require-disable MS]

T0_MS/T1_MS are the wall-clock bounds of the outage on interface NIC: T0 is taken before the
command that starts it and T1 after the one that ends it; --onset gives the time that first
command returned and --return the time the second one began (each only bounds when the link
changed, on a loaded machine by hundreds of ms: onset_ms and restore_ms are how long each
took). Prints one JSON line:
A stall is a time without received bytes longer than one and a half trace intervals (0 when
there is none).
- the gap at the switch: the longest stall that overlaps the first second of the outage
  (switch_gap_ms), the time from T0 to the first bytes after it (switch_first_ms), and
  to goodput back at half its rate before (switch_half_ms: the middle of the first 100 ms
  window carrying half that rate after goodput fell below it in the first second), beside the
  target (the detection threshold plus one smoothed RTT);
- the gap when the link comes back: the longest stall that overlaps the two seconds from the
  start of the second command (return_gap_ms, return_starts_ms from that start);
- the longest stall anywhere in the outage (stall_ms), the recovery time (from the outage's start
  until a 250 ms window carries half the goodput before it again), goodput before/during/after,
  the failing path's state changes, the other paths' bytes during the outage, and the paths on
  the other links that left state 100 during it (live_demoted), and every path that left state
  100 before it (demoted_before: with no outage yet, each one is a live path demoted).
With --require-switch the transfer must be whole (equal hashes), the other paths must carry data
during the outage and the goodput then must stay above a quarter of its rate before; with
--require-disable MS the path on NIC must leave state 100 within MS of T0 and be back at 100
before the end.
"""
import json
import sys


def stalls(trace):
    """(start, end) of every run without received bytes longer than one and a half of the
    trace's interval: from the last sample that saw bytes grow to the next one that does."""
    steps = sorted(b["unix_ms"] - a["unix_ms"] for a, b in zip(trace, trace[1:]))
    interval = steps[len(steps) // 2]
    runs, last_growth = [], trace[0]["unix_ms"]
    for prev, cur in zip(trace, trace[1:]):
        if cur["received"] > prev["received"]:
            if cur["unix_ms"] - last_growth > 1.5 * interval:
                runs.append((last_growth, cur["unix_ms"]))
            last_growth = cur["unix_ms"]
    return runs


def longest_overlapping(runs, a, b):
    """The longest run that overlaps [a, b], or None."""
    best = None
    for r in runs:
        if r[1] >= a and r[0] <= b and (best is None or r[1] - r[0] > best[1] - best[0]):
            best = r
    return best


def at(trace, t):
    """The last sample at or before t."""
    best = trace[0]
    for s in trace:
        if s["unix_ms"] <= t:
            best = s
    return best


def rate(a, b):
    dt = (b["unix_ms"] - a["unix_ms"]) / 1000
    return round((b["received"] - a["received"]) * 8 / dt / 1e6, 2) if dt > 0 else 0.0


def back_at_half(trace, t0, rate_before, window_ms, fall_by=None):
    """The first window of window_ms starting at or after t0 that carries half rate_before again
    after one that did not (starting before fall_by, when given): (its start, its end), or None
    when goodput never fell or never came back."""
    fell = False
    for a in (s for s in trace if s["unix_ms"] >= t0):
        b = next((s for s in trace if s["unix_ms"] >= a["unix_ms"] + window_ms), None)
        if b is None:
            return None
        if rate(a, b) < 0.5 * rate_before:
            if fall_by is not None and not fell and a["unix_ms"] > fall_by:
                return None
            fell = True
        elif fell:
            return a["unix_ms"], b["unix_ms"]
    return None


def demoted_before(trace, t0):
    """Paths (not 0) that were enabled and then left state 100 before the outage began."""
    enabled, demoted = set(), set()
    for s in trace:
        if s["unix_ms"] >= t0:
            break
        for p in s["paths"]:
            if p["state"] == 100:
                enabled.add(p["id"])
            elif p["id"] != 0 and p["id"] in enabled and 0 < p["state"] < 100:
                demoted.add(p["id"])
    return sorted(demoted)


def main():
    args = sys.argv[1:]
    out, t0, t1, nic = args[0], int(args[1]), int(args[2]), args[3]

    def opt(name, default):
        return int(args[args.index(name) + 1]) if name in args else default

    require_switch = "--require-switch" in args
    disable_ms = opt("--require-disable", None)
    t_return = opt("--return", t1)
    onset = opt("--onset", t0)
    lines = [json.loads(l) for l in open(out) if l.startswith("{")]
    trace = [l for l in lines if l.get("progress")]
    final = [l for l in lines if "ok" in l][-1]
    if len(trace) < 3:
        sys.exit(f"outage_figures: only {len(trace)} progress lines")

    runs = stalls(trace)
    worst = longest_overlapping(runs, t0, t1)
    # Bytes already on their way over the live path keep arriving for about one RTT, so the
    # gap at the switch can begin a little after the outage does.
    switch = longest_overlapping(runs, t0, t0 + 1000)
    comeback = longest_overlapping(runs, t_return, t_return + 2000)

    first, s0, s1, last = trace[0], at(trace, t0), at(trace, t1), trace[-1]
    rate_before = rate(first, s0)
    recovery = back_at_half(trace, t0, rate_before, 250)
    half = back_at_half(trace, t0, rate_before, 100, t0 + 1000)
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
        "onset_ms": onset - t0,
        "restore_ms": t1 - t_return,
        "switch_gap_ms": 0 if switch is None else switch[1] - switch[0],
        "switch_first_ms": 0 if switch is None else switch[1] - t0,
        "switch_half_ms": None if half is None else (half[0] + half[1]) // 2 - t0,
        "target_ms": round(threshold + srtt, 1),
        "threshold_ms": round(threshold, 1),
        "srtt_ms": srtt,
        "return_gap_ms": 0 if comeback is None else comeback[1] - comeback[0],
        "return_starts_ms": None if comeback is None else comeback[0] - t_return,
        "stall_ms": 0 if worst is None else worst[1] - worst[0],
        "stall_starts_ms": None if worst is None else worst[0] - t0,
        "recovery_ms": None if recovery is None else recovery[1] - t0,
        "goodput_before_mbps": rate_before,
        "goodput_during_mbps": rate(s0, s1),
        "goodput_after_mbps": rate(s1, last),
        "received_during": s1["received"] - s0["received"],
        "state_changes": changes,
        "others_during": others,
        # Paths on the live links that left state 100 during the outage: each one is a live
        # path demoted.
        "live_demoted": sorted({p["id"] for s in trace if t0 <= s["unix_ms"] <= t1
                                for p in s["paths"]
                                if p["id"] != 0 and p["id"] not in own and 0 < p["state"] < 100}),
        "demoted_before": demoted_before(trace, t0),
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
        # Sent in an echo, received in a download.
        if not any(max(o["tx_bytes"], o["rx_bytes"]) > 64 * 1024 for o in others.values()):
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
