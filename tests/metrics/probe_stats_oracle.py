#!/usr/bin/env python3
"""Reference for the probe statistics: running totals smoothed in float32 on whole
microseconds (struct), the median (statistics.median) and the window figures (statistics.pstdev
for the deviation).

Input, one series per line: "<detect timeout ns> <rtt ns>[L] ...", L marking a lost probe.
Output, one line per series:
  Tx Rx LossRate MinRTT MaxRTT AvgRTT SRTT MdevRTT MedianRTT | avg mean sdev loss |
  pavg ploss pjitter psrtt pmdev | pstdev
with rates as %.17g and durations in ns."""
import statistics
import struct
import sys


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def smooth(rtt, srtt, mdev):
    diff_us = f32(abs(srtt - rtt) // 1000)
    s, r, m = f32(srtt // 1000), f32(rtt // 1000), f32(mdev // 1000)
    new_mdev = f32(f32(f32(0.75) * m) + f32(f32(0.25) * diff_us))
    new_srtt = f32(f32(f32(0.875) * s) + f32(f32(0.125) * r))
    return int(new_srtt) * 1000, int(new_mdev) * 1000


def series(timeout, samples):
    tx = rx = 0
    mn = mx = total = srtt = mdev = 0
    loss = avg = 0.0
    for rtt, lost in samples:
        tx += 1
        if not lost and rtt < timeout:
            rx += 1
        if mn == 0 or rtt < mn:
            mn = rtt
        if mx == 0 or rtt > mx:
            mx = rtt
        total += rtt
        if srtt == 0:
            srtt, mdev = rtt, rtt // 2
        else:
            srtt, mdev = smooth(rtt, srtt, mdev)
        loss = (tx - rx) / tx
        avg = int(float(total) / tx)
    rtts = [r for r, _ in samples]
    med = statistics.median(rtts)
    med = int(med) if len(rtts) % 2 == 0 else med
    out = [tx, rx, '%.17g' % loss, mn, mx, avg, srtt, mdev, med, '|']
    wavg = int(float(sum(rtts)) / len(rtts))
    sq = sum((float(r) - float(wavg)) ** 2 for r in rtts)
    wsd = int((sq / len(rtts)) ** 0.5)
    lost_n = sum(1 for r, l in samples if l or r >= timeout)
    out += [wavg, wavg, wsd, '%.17g' % (lost_n / len(rtts)), '|']
    recv = [r for r, l in samples if not (l or r >= timeout)]
    ps = pm = 0
    for r in recv:
        if pm == 0:
            ps, pm = r, r // 2
        else:
            ps, pm = smooth(r, ps, pm)
    pavg = int(float(sum(recv)) / len(recv)) if recv else 0
    jit = 0
    if len(recv) >= 2:
        jit = int(sum(abs(float(recv[k]) - float(recv[k - 1])) for k in range(1, len(recv)))
                  / (len(recv) - 1))
    out += [pavg, '%.17g' % (lost_n / len(rtts)), jit, ps, pm, '|', int(statistics.pstdev(rtts))]
    return ' '.join(str(x) for x in out)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    timeout = int(f[0])
    samples = [(int(t.rstrip('L')), t.endswith('L')) for t in f[1:]]
    print(series(timeout, samples))
