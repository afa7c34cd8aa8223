#!/usr/bin/env python3
"""Replays the sending end's real path states through schedcheck and the two papers' rules.

Input: the log of a session that dumped its state periodically (DBG_STATS=SECONDS; the
gateway with --debug, since the dumps are debug lines). For every dump with two enabled paths
that both have an RTT sample, the question both ECF and BLEST answer is asked: the
lower-RTT path is blocked, may the other one send? It goes to `schedcheck` (the project's
policy, given the window the session reports: the one that bounds the data, which for a
stream that does not count toward the connection window is its own send window) and to the
model of the paper (tests/scheduler/ecf_blest_model.py, without the project's departures).
The paper's BLEST compares with the connection's send window W, so the model is asked twice:
with the connection's remaining window and with the window that bounds the data. Prints one
JSON summary.

Usage: replay_dumps.py SCHEDCHECK LOG --policy ecf|blest [--show N]
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ecf_blest_model as model  # noqa: E402

UNITS = {"ns": 1, "µs": 1e3, "us": 1e3, "ms": 1e6, "s": 1e9, "m": 60e9, "h": 3600e9}
DUR = re.compile(r"([\d.]+)(ns|µs|us|ms|s|m|h)")
PATH = re.compile(
    r"\[(?P<at>[\d:.]+)\] CID \w+ PathID (?P<id>\d+) ifName:(?P<nic>\S*) .*?state:(?P<state>-?\d+) "
    r".*?bw:(?P<bw>[\d.]+)(?P<bwu>[kMG]?)bps.*?, inflight (?P<inflight>\d+) cwnd (?P<cwnd>\d+) "
    r".*?SmoothedRTT:(?P<srtt>\S+) MeanDeviation:(?P<mdev>\S+)")
STREAM = re.compile(
    r"\[(?P<at>[\d:.]+)\] CID \w+ StreamID (?P<id>\d+): .*?bytes\((?P<req>\d+) (?P<off>\d+)/\d+\) "
    r"swnd (?P<swnd>\d+) connwnd (?P<connwnd>\d+) swndOff \d+ connwndOff (?P<connoff>\d+)")


def nanos(text):
    total = 0.0
    for num, unit in DUR.findall(text):
        total += float(num) * UNITS[unit]
    return int(total)


def states(log):
    """One record per dump time: its paths and its streams."""
    dumps = {}
    for raw in open(log, encoding="utf-8", errors="replace"):
        # A dump may be one log line holding several records separated by "\n".
        for piece in raw.split("\\n"):
            m = PATH.search(piece)
            if m:
                bw = float(m["bw"]) * {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}[m["bwu"]]
                d = dumps.setdefault(m["at"], {"paths": {}, "streams": {}})
                d["paths"][int(m["id"])] = {
                    "id": int(m["id"]), "nic": m["nic"], "state": int(m["state"]),
                    "srtt": nanos(m["srtt"]), "mdev": nanos(m["mdev"]),
                    "cwnd": int(m["cwnd"]), "inflight": int(m["inflight"]), "bw": int(bw)}
                continue
            m = STREAM.search(piece)
            if m and int(m["id"]) != 1:
                d = dumps.setdefault(m["at"], {"paths": {}, "streams": {}})
                d["streams"][int(m["id"])] = {k: int(m[k]) for k in ("req", "off", "swnd", "connwnd", "connoff")}
    # Stream lines carry the dump's time of the session part, a moment before the paths.
    out, streams = [], None
    for at in sorted(dumps):
        d = dumps[at]
        if d["streams"]:
            streams = d["streams"]
        if d["paths"] and streams is not None:
            out.append((at, d["paths"], streams))
    return out


def cases(records):
    for at, paths, streams in records:
        usable = [p for pid, p in sorted(paths.items()) if pid != 0 and p["state"] == 100 and p["srtt"] > 0]
        if len(usable) != 2 or not streams:
            continue
        queue = sum(s["req"] - s["off"] for s in streams.values())
        conn = min(s["connwnd"] for s in streams.values())
        sent = max(s["connoff"] - s["connwnd"] for s in streams.values())
        # The window that bounds the data: the streams' own windows where the connection window
        # has counted nothing, else the connection's.
        data_window = conn if sent > 0 else sum(s["swnd"] for s in streams.values())
        best = min(usable, key=lambda p: p["srtt"])
        walk = [dict(p, allowed=(p is not best)) for p in usable]
        yield at, {"queue": queue, "window": conn, "sent": sent, "paths": walk}, data_window


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("schedcheck")
    ap.add_argument("log")
    ap.add_argument("--policy", choices=["ecf", "blest"], required=True)
    ap.add_argument("--show", type=int, default=3)
    args = ap.parse_args()
    rows = list(cases(states(args.log)))
    if not rows:
        print(json.dumps({"policy": args.policy, "states": 0}))
        return 1
    # The session reports the window that bounds the data to the policy.
    lines = [json.dumps(dict(c, window=w, policy=args.policy, reset=(i == 0)))
             for i, (_, c, w) in enumerate(rows)]
    res = subprocess.run([args.schedcheck], input="\n".join(lines) + "\n", capture_output=True,
                         text=True, check=True)
    got = [json.loads(line)["choice"] for line in res.stdout.splitlines()]
    cls = model.ECF if args.policy == "ecf" else model.BLEST
    paper, paper_data = cls(set()), cls(set())
    sends = {"policy": 0, "paper": 0, "paper_with_data_window": 0}
    shown = []
    for (at, c, data_window), g in zip(rows, got):
        a = paper.decide(c)
        b = paper_data.decide(dict(c, window=data_window))
        sends["policy"] += g != -1
        sends["paper"] += a != -1
        sends["paper_with_data_window"] += b != -1
        if len(shown) < args.show:
            f, s = sorted(c["paths"], key=lambda p: p["srtt"])
            shown.append({"at": at, "queue": c["queue"], "window": c["window"], "data_window": data_window,
                          "fast": {k: f[k] for k in ("id", "srtt", "mdev", "cwnd", "inflight", "bw")},
                          "slow": {k: s[k] for k in ("id", "srtt", "mdev", "cwnd", "inflight")},
                          "policy": g, "paper": a, "paper_with_data_window": b})
    print(json.dumps({"policy": args.policy, "states": len(rows),
                      "second_path_used": sends, "examples": shown}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
