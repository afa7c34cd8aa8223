#!/usr/bin/env python3
"""outage_detection.py on a made-up run: state lines whose moments are known by construction."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
T0 = 1797422122212  # 2026-12-16 11:55:22.212 UTC


def state_line(pid, nic, trigger, state, active, elapse, nothing=False):
    return ('time="2026-12-16T11:55:22Z" level=warning msg="***WARNING***: CID c1 PathID %d '
            'ifName:%s CheckLatestRTT:false Redundant:false (198.18.2.2:1-198.18.1.1:4433) %s %s; '
            'history 0 tlp 0 rto 1; SRTT 30ms; LastTimer 00:00:00.000 LastActive %s LastSend '
            '11:55:22.100 LastDatagramSend 00:00:00.000; LastRetransmittableSend 11:55:22.100; '
            'elapse %s%s"\n' % (pid, nic, trigger, state, active, elapse,
                                ", DO NOTHING!!!" if nothing else ""))


def alarm_line(active, elapse):
    return ('time="2026-12-16T11:55:22Z" level=warning msg="***WARNING***: CID c1 PathID 3 '
            'ifName:c2 CheckLatestRTT:false Redundant:false (198.18.1.1:4433-198.18.2.2:1) '
            'MaybeAlarm potentiallyFailed; history 0 tlp 0 rto 0; SRTT 88.839ms LatestSRTT '
            '88.839ms LatestRTT 92.1ms LatestRecordRTT 51.3ms CongestionMinRTT 698.381µs MdevRTT '
            '2.326ms; LastTimer 00:00:00.000 LastAckTime 11:55:22.849 LastActive %s LastSend '
            '11:55:23.057 LastDatagramSend 00:00:00.000; LastRetransmittableSend 11:55:23.057; '
            'elapse %s"\n' % (active, elapse))


def main():
    with tempfile.TemporaryDirectory() as d:
        with open(f"{d}/outage", "w") as f:
            f.write(f"outage on c2 (drop) from {T0} to {T0 + 3500}; client exit 0\n")
        with open(f"{d}/gw.err", "w") as f:
            f.write('time="2026-12-16T11:55:22Z" level=info msg="CID c1 PathID 3 Received PathsFrame: 3"\n')
            # 22.258 + 242.44 ms = 22.500: 288 ms after T0
            f.write(state_line(3, "c2", "RTO", "potentiallyFailed", "11:55:22.258", "242.442925ms"))
            f.write(state_line(3, "c2", "PING", "potentiallyOK", "11:55:26.500", "1.5s"))
            # 2.75 x 88.839 + 2.326 = 246.6 ms; 22.700 + 249.8 ms = 22.950: 738 ms after T0
            f.write(alarm_line("11:55:22.700", "249.846745ms"))
        with open(f"{d}/client.err", "w") as f:
            f.write(state_line(3, "c2", "Received", "potentiallyFailed", "11:55:22.499", "3.3µs"))
            f.write(state_line(1, "c1", "Received", "potentiallyFailed", "11:55:22.600", "0s", True))
        out = subprocess.run([sys.executable, f"{HERE}/outage_detection.py", d], check=True,
                             capture_output=True, text=True).stdout.splitlines()
    want = [
        "outage of c2 by drop; the restore command began at 3500 ms",
        "     287 ms  client   path 3 (c2)  Received potentiallyFailed <- the failed link",
        "     288 ms  gateway  path 3 (c2)  RTO potentiallyFailed <- the failed link",
        "     388 ms  client   path 1 (c1)  Received potentiallyFailed (nothing done)",
        "     738 ms  gateway  path 3 (c2)  MaybeAlarm potentiallyFailed after 250 ms silent, "
        "threshold 247 ms (SRTT 89 ms) <- the failed link",
        "    5788 ms  gateway  path 3 (c2)  PING potentiallyOK <- the failed link",
    ]
    if out != want:
        sys.exit("got:\n" + "\n".join(out) + "\nwant:\n" + "\n".join(want))
    print("ok")


if __name__ == "__main__":
    main()
