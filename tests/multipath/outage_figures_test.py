#!/usr/bin/env python3
"""outage_figures.py on made-up traces whose gaps are known by construction."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
T0 = 1_000_000  # the outage's start, ms
STEP = 50       # the client's trace interval, ms
PER_STEP = 125_000  # bytes per step: 20 Mbit/s


def trace(silent, until=T0 + 6000, dip=None):
    """A trace from T0 - 2 s that receives PER_STEP every step except inside the `silent`
    (start, end) intervals, and ends whole; path 3 (the live link's) is at state 60 inside
    the `dip` interval."""
    rows, got = [], 0
    for t in range(T0 - 2000, until, STEP):
        if not any(a < t <= b for a, b in silent):
            got += PER_STEP
        paths = [{"id": 1, "nic": "c1", "rx_bytes": 0, "tx_bytes": got, "srtt_ms": 20.0,
                  "state": 60 if T0 < t < T0 + 3300 else 100},
                 {"id": 3, "nic": "c2", "rx_bytes": got, "tx_bytes": got, "srtt_ms": 20.0,
                  "state": 60 if dip and dip[0] <= t < dip[1] else 100}]
        rows.append({"progress": True, "received": got, "unix_ms": t, "paths": paths})
    rows.append({"ok": True})
    return rows


def figures(rows, *extra):
    with tempfile.NamedTemporaryFile("w", suffix=".out", delete=False) as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    try:
        out = subprocess.run([sys.executable, os.path.join(HERE, "outage_figures.py"), f.name,
                              str(T0), str(T0 + 3000), "c1", *extra],
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)
    finally:
        os.unlink(f.name)


CASES = [
    # name, silent intervals, extra args, expected figures[, path 3's dip]
    ("seamless", [], [],
     {"switch_gap_ms": 0, "switch_first_ms": 0, "switch_half_ms": None, "return_gap_ms": 0,
      "stall_ms": 0, "live_demoted": [], "demoted_before": []}),
    # The live link's path dips before the outage, then during it: each window counts its own.
    ("a live path demoted before the outage", [], [],
     {"live_demoted": [], "demoted_before": [3]}, (T0 - 1000, T0 - 800)),
    ("a live path demoted during the outage", [], [],
     {"live_demoted": [3], "demoted_before": []}, (T0 + 500, T0 + 700)),
    # Silent from T0+50 to T0+350: 300 ms without bytes, then the full rate at once; the
    # half-rate window's middle falls on the first bytes.
    ("gap at the switch", [(T0 + 50, T0 + 350)], [],
     {"switch_gap_ms": 350, "switch_first_ms": 400, "switch_half_ms": 350, "return_gap_ms": 0,
      "stall_ms": 350, "stall_starts_ms": 50}),
    # The link comes back at T0+2900 (the second command's start); 400 ms silent from there.
    ("gap when the link comes back", [(T0 + 2950, T0 + 3350)], ["--return", str(T0 + 2900)],
     {"switch_gap_ms": 0, "return_gap_ms": 450, "return_starts_ms": 50, "stall_ms": 450,
      "stall_starts_ms": 2950}),
    ("both, the longer one counted as the stall", [(T0 + 100, T0 + 250), (T0 + 2950, T0 + 3350)],
     ["--return", str(T0 + 2900), "--onset", str(T0 + 40)],
     {"switch_gap_ms": 200, "switch_first_ms": 300, "return_gap_ms": 450, "stall_ms": 450,
      "onset_ms": 40}),
]


def main():
    failed = 0
    for name, silent, extra, want, *dip in CASES:
        got = figures(trace(silent, dip=dip[0] if dip else None), *extra)
        bad = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
        if bad:
            failed += 1
            print(f"FAIL {name}: (got, want) {bad}")
        else:
            print(f"ok   {name}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
