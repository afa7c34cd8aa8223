#!/usr/bin/env python3
"""Which end took the failed link's path out of use, by what, and when, in a kept outage run.

  outage_detection.py RUN_DIR     (a KEEP directory of fastswitch_netns.sh)

Each state line of the two logs ("... (local-remote) TRIGGER STATE; ...") is placed in time
from its own fields: the moment it was written is its LastActive time plus its elapse. Times
are printed in ms after T0 (the outage command's start), with the trigger: RTO, MaybeAlarm
(the fast-switching alarm), Actively (the loop's demotion on that alarm), Received (the peer's
PATHS view) or PING (recovery). The first line names the outage, from the run's `outage` file. A MaybeAlarm
line that carries the path's RTT figures also gives the silence it ended (its elapse) beside
that end's own threshold, max(150 ms, 2.75 SRTT + mean deviation) capped at 460 ms (the
negotiated defaults): in a download the gateway detects, and its RTT holds the queue the data
waits in, which the client's trace does not see.
"""
import datetime
import re
import sys

STATE = re.compile(r"PathID (\d+) ifName:(\S*) .*?\) (\w+) (potentiallyFailed|potentiallyOK|"
                   r"highLossRate);")
OUTAGE = re.compile(r"outage on (c\d+) \((\w+)\) from (\d+) to (\d+)")
UNITS = (("ms", 1.0), ("µs", 1e-3), ("us", 1e-3), ("ns", 1e-6), ("s", 1000.0))


def duration_ms(text):
    """A duration in Go's text form (1.5s, 250ms, 2m3.5s, 12µs) in ms."""
    m = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m(?![s]))?([\d.]+)?(ms|µs|us|ns|s)?", text.strip())
    if not m or (m.group(3) is None and not (m.group(1) or m.group(2))):
        raise ValueError(f"not a duration: {text!r}")
    ms = (int(m.group(1) or 0) * 3600 + int(m.group(2) or 0) * 60) * 1000.0
    if m.group(3) is not None:
        ms += float(m.group(3)) * dict(UNITS)[m.group(4) or "s"]
    return ms


def events(log_lines, t0_ms):
    """(ms after T0, path ID, interface, trigger, state) of every state line; the clock times
    in the lines are UTC hh:mm:ss.mmm of T0's day."""
    day = datetime.datetime.fromtimestamp(t0_ms / 1000, datetime.timezone.utc).replace(
        hour=0, minute=0, second=0, microsecond=0)
    out = []
    for line in log_lines:
        m = STATE.search(line)
        active = re.search(r"LastActive (\d+):(\d+):([\d.]+) ", line)
        elapse = re.search(r"elapse ([0-9.hmsµun]+)", line)
        if not m or not active or not elapse:
            continue
        h, mi, s = active.groups()
        at = day + datetime.timedelta(hours=int(h), minutes=int(mi), seconds=float(s))
        ms = at.timestamp() * 1000 + duration_ms(elapse.group(1)) - t0_ms
        state = m.group(4) + (" (nothing done)" if "DO NOTHING!!!" in line else "")
        srtt = re.search(r"; SRTT ([0-9.hmsµun]+) ", line)
        mdev = re.search(r"MdevRTT ([0-9.hmsµun]+);", line)
        if m.group(3) == "MaybeAlarm" and srtt and mdev:
            threshold = min(460.0, max(150.0, 2.75 * duration_ms(srtt.group(1)) +
                                       duration_ms(mdev.group(1))))
            state += (f" after {duration_ms(elapse.group(1)):.0f} ms silent, threshold "
                      f"{threshold:.0f} ms (SRTT {duration_ms(srtt.group(1)):.0f} ms)")
        out.append((round(ms), int(m.group(1)), m.group(2), m.group(3), state))
    return out


def main():
    run = sys.argv[1]
    o = OUTAGE.search(open(f"{run}/outage").read())
    if not o:
        sys.exit(f"{run}/outage: no outage line")
    link, mode, t0, t1 = o.group(1), o.group(2), int(o.group(3)), int(o.group(4))
    print(f"outage of {link} by {mode}; the restore command began at {t1 - t0} ms")
    rows = []
    for end, name in (("client", "client.err"), ("gateway", "gw.err")):
        try:
            lines = open(f"{run}/{name}", errors="replace").readlines()
        except FileNotFoundError:
            continue
        rows += [(e[0], end) + e[1:] for e in events(lines, t0)]
    for ms, end, pid, nic, trigger, state in sorted(rows):
        mark = " <- the failed link" if nic == link else ""
        print(f"{ms:8d} ms  {end:7}  path {pid} ({nic or '-'})  {trigger} {state}{mark}")


if __name__ == "__main__":
    main()
