#!/usr/bin/env python3
"""ECF and BLEST decisions of the scheduler against models written from the two papers.

ECF: Lim, Nahum, Towsley, Gibbens, "ECF: An MPTCP Path Scheduler to Manage Heterogeneous
Paths", CoNEXT 2017, Algorithm 1. BLEST: Ferlin, Alay, Mehani, Boreli, "BLEST: Blocking
Estimation-based MPTCP Scheduler for Heterogeneous Networks", IFIP Networking 2016.

Random path states (fixed seed) go through `schedcheck`; every decision must equal the
model's. The model is the papers' rule plus the departures our scheduler makes on purpose,
each listed in DEVIATIONS; for each the test prints in how many decisions the paper alone
would have decided otherwise.

Usage: ecf_blest_model.py SCHEDCHECK [--runs N] [--steps N] [--seed N]
"""

import argparse
import json
import random
import subprocess
import sys
from fractions import Fraction

MSS = 1460
ECF_BETA = Fraction(1, 4)  # the paper's hysteresis weight
BLEST_LAMBDA = 2
U64 = 1 << 64

# Departures from the papers that the scheduler makes on purpose.
DEVIATIONS = {
    "ecf": {
        "queue_floor": "the queue counts as at least the best path's window in the first "
                       "inequality",
        "second_send_on_tie": "at equality in the second inequality it sends (the paper waits)",
        "walk_second_best": "the second-best is the fastest sendable path met at or above the "
                            "best-so-far in the walk, not always the fastest sendable one",
    },
    "blest": {
        "whole_us_ratio": "RTTs in whole microseconds, their ratio and the growth term floored",
        "bandwidth_window": "the send window is also capped by the best path's bandwidth / 8 "
                            "minus the connection's bytes sent (as unsigned 64-bit: a negative "
                            "difference wraps and leaves the remaining window)",
        "walk_second_best": "as for ECF",
    },
}


def fastest_and_second(paths, walk):
    """The best path and the second-best one (or None)."""
    if not walk:
        best = min(paths, key=lambda p: p["srtt"])
        sendable = [p for p in paths if p is not best and p["allowed"]]
        return best, (min(sendable, key=lambda p: p["srtt"]) if sendable else None)
    best = second = None
    lower = second_rtt = 0
    for p in paths:  # every path here has an RTT sample and is a candidate
        rtt = p["srtt"]
        if rtt >= lower:
            if (second_rtt == 0 or rtt < second_rtt) and p["allowed"]:
                second, second_rtt = p, rtt
            if lower != 0 and best is not None:
                continue
        best, lower = p, rtt
    return best, second


class Model:
    """The fastest path when it may send; else the policy weighs the second-fastest."""

    def __init__(self, dev):
        self.dev = dev
        self.waiting = 0  # ECF's hysteresis mark; BLEST keeps none

    def decide(self, case):
        xf, xs = fastest_and_second(case["paths"], "walk_second_best" in self.dev)
        if xf["allowed"]:
            return xf["id"]
        if xs is None:
            return -1
        return self.weigh(case, xf, xs)


class ECF(Model):
    def weigh(self, case, xf, xs):
        k = case["queue"]
        kf = max(k, xf["cwnd"]) if "queue_floor" in self.dev else k
        ks = k
        rtt_f, rtt_s = xf["srtt"], xs["srtt"]
        delta = max(xf["mdev"], xs["mdev"])
        n = 1 + Fraction(kf, xf["cwnd"])
        if n * rtt_f < (1 + self.waiting * ECF_BETA) * (rtt_s + delta):
            lhs, rhs = Fraction(ks, xs["cwnd"]) * rtt_s, 2 * rtt_f + delta
            wait = lhs > rhs if "second_send_on_tie" in self.dev else lhs >= rhs
            if wait:
                self.waiting = 1
                return -1
            return xs["id"]
        self.waiting = 0
        return xs["id"]


class BLEST(Model):
    def weigh(self, case, xf, xs):
        if "whole_us_ratio" in self.dev:
            rtts = (xs["srtt"] // 1000) // (xf["srtt"] // 1000)
            x = xf["cwnd"] * rtts + (rtts * (rtts - 1) // 2) * MSS
        else:
            rtts = Fraction(xs["srtt"], xf["srtt"])
            x = xf["cwnd"] * rtts + MSS * (rtts - 1) / 2 * rtts
        window = case["window"]
        if "bandwidth_window" in self.dev:
            window = min(window, (xf["bw"] // 8 - case["sent"]) % U64)
        free = window - (xs["inflight"] + MSS)
        return xs["id"] if x * BLEST_LAMBDA <= free else -1


def random_case(rng):
    n = rng.randint(2, 4)
    ids = [1, 3, 5, 7][:n]
    rng.shuffle(ids)
    paths = []
    for pid in ids:
        paths.append({
            "id": pid,
            # 1 us to 400 ms, spread over the decades
            "srtt": int(10 ** rng.uniform(3, 8.6)),
            "mdev": rng.choice([0, int(10 ** rng.uniform(3, 7.5))]),
            "cwnd": rng.randint(2, 2000) * MSS + rng.randint(0, MSS - 1),
            "inflight": rng.randint(0, 2 * 10 ** 6),
            "bw": int(10 ** rng.uniform(5, 9.5)),
            "allowed": rng.random() < 0.45,
        })
    return {
        "queue": rng.choice([0, rng.randint(0, 4 * 10 ** 5), int(10 ** rng.uniform(3, 11))]),
        "window": int(10 ** rng.uniform(3, 7.5)),
        "sent": rng.choice([0, int(10 ** rng.uniform(3, 9))]),
        "paths": paths,
    }


def near_boundary(policy, case, rng):
    """Moves a case next to the policy's decision boundary, where off-by-one faults show."""
    xf, xs = fastest_and_second(case["paths"], True)
    if xf["allowed"] or xs is None:
        return case
    if policy == "blest":
        rtts = (xs["srtt"] // 1000) // (xf["srtt"] // 1000)
        x = 2 * (xf["cwnd"] * rtts + (rtts * (rtts - 1) // 2) * MSS)
        case["window"] = max(0, x + xs["inflight"] + MSS + rng.randint(-3, 3))
        case["sent"] = xf["bw"] // 8 + 1  # the bandwidth term wraps: the window counts
    else:
        delta = max(xf["mdev"], xs["mdev"])
        q = xf["cwnd"] * (xs["srtt"] + delta) // xf["srtt"] - xf["cwnd"]
        case["queue"] = max(0, q + rng.randint(-3, 3))
    return case


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("schedcheck")
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--steps", type=int, default=10)
    ap.add_argument("--seed", type=int, default=20161)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    failures = 0
    for policy, model in (("ecf", ECF), ("blest", BLEST)):
        runs = [[random_case(rng) for _ in range(args.steps)] for _ in range(args.runs)]
        for run in runs:
            for i, case in enumerate(run):
                if rng.random() < 0.3:
                    run[i] = near_boundary(policy, case, rng)
        lines = []
        for run in runs:
            for i, case in enumerate(run):
                lines.append(json.dumps(dict(case, policy=policy, reset=(i == 0))))
        res = subprocess.run([args.schedcheck], input="\n".join(lines) + "\n",
                             capture_output=True, text=True, check=True)
        got = [json.loads(l) for l in res.stdout.splitlines()]
        total = len(lines)
        if len(got) != total:
            print(f"{policy}: {len(got)} answers for {total} cases", file=sys.stderr)
            return 1

        def replay(devs):
            out = []
            for run in runs:
                m = model(devs)
                for case in run:
                    out.append((m.decide(case), m.waiting))
            return out

        all_devs = set(DEVIATIONS[policy])
        want = replay(all_devs)
        mismatches = 0
        k = 0
        for run in runs:
            for case in run:
                g = (got[k]["choice"], got[k]["waiting"])
                if g != want[k]:
                    mismatches += 1
                    if mismatches <= 5:
                        print(f"{policy} MISMATCH case {k}: scheduler {g}, model {want[k]}: "
                              f"{json.dumps(case)}", file=sys.stderr)
                k += 1
        waits = sum(1 for c, _ in want if c == -1)
        print(f"{policy}: {total} decisions, {mismatches} mismatches "
              f"({waits} waits, {total - waits} sends)")
        pure = replay(set())
        print(f"{policy}: the paper alone decides otherwise in "
              f"{sum(1 for a, b in zip(pure, want) if a[0] != b[0])} decisions")
        for name, text in DEVIATIONS[policy].items():
            alt = replay(all_devs - {name})
            diff = sum(1 for a, b in zip(alt, want) if a[0] != b[0])
            print(f"  {name}: {diff} decisions: {text}")
        failures += mismatches
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
