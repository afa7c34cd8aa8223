#!/usr/bin/env python3
"""Datagram flows over two emulated links between the namespaces of tests/netns/netns.sh.

Each client link reaches its own link emulator in the gateway namespace (nftables sends what
arrives on g<i> for the gateway port to emulator i), and both emulators relay to one gateway on
the gateway namespace's loopback. Three cases, each printing its figures:

  delay      10 ms and 40 ms one way, round-robin datagrams: the echo leg's one-way delays
             without --enhanced (bimodal near 10 and 40 ms) and with it (near 40 ms plus the
             jitter setting);
  redundant  5 % random loss each way on both links, --sch-mode 255: residual loss per leg
             (target at most 1.5 x 0.05 x 0.05) and no duplicate reaching the application;
  samples    5 % loss on link 1 only: each path's Lost, byte counts against the emulators'
             counters, RTT against twice the one-way delay, the close flag on the last sample.

  datagram_paths.py BIN_DIR [--scale X] [--case NAME]...
Runs inside netns.sh (needs NS_CLIENT, NS_GW, GW_ADDR_i). --scale stretches the runs (1 for
the ctest entry, more for steadier figures). Exits 1 when a figure misses its bound.
"""
import argparse
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
GW_PORT = 4433
BACKEND = "127.0.0.1:4443"

failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what)
    if not ok:
        failures.append(what)


def ns(name, *cmd):
    return ["ip", "netns", "exec", os.environ[name], *cmd]


class Rig:
    def __init__(self, bin_dir, work):
        self.bin = bin_dir
        self.w = work
        subprocess.run(["bash", os.path.join(ROOT, "tests/crypto/make_pki.sh"), work + "/pki"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(work + "/chain.pem", "w") as out:
            for n in ("leaf_ec.pem", "int.pem"):
                out.write(open(f"{work}/pki/{n}").read())
        rules = "table ip dgpaths {\n chain pre {\n  type nat hook prerouting priority -100;\n"
        for i in (1, 2):
            rules += (f'  iifname "g{i}" udp dport {GW_PORT} '
                      f'dnat to {os.environ[f"GW_ADDR_{i}"]}:{5000 + i}\n')
        rules += " }\n}\n"
        subprocess.run(ns("NS_GW", "nft", "-f", "-"), input=rules, text=True, check=True)

    def run(self, name, links, client_args, sch_mode, timeout, gw_mode="echo"):
        """links: per link a list of linkem options. Returns (client JSON, samples, counters)."""
        w = self.w
        procs = []
        gw_out = open(f"{w}/{name}.gw.out", "w")
        gw = subprocess.Popen(ns("NS_GW", f"{self.bin}/mpq-gateway", "--quiet", "--listen", BACKEND,
                                 "--cert", w + "/chain.pem", "--key", w + "/pki/leaf_ec.key",
                                 "--mode", gw_mode, "--sch-mode", str(sch_mode)),
                              stdout=gw_out, stderr=open(f"{w}/{name}.gw.err", "w"))
        for i, opts in enumerate(links, 1):
            procs.append(subprocess.Popen(
                ns("NS_GW", f"{self.bin}/linkem", "--listen",
                   f'{os.environ[f"GW_ADDR_{i}"]}:{5000 + i}', "--target", BACKEND,
                   "--seed", str(i), *opts),
                stdout=subprocess.PIPE, stderr=open(f"{w}/{name}.linkem{i}.err", "w"), text=True))
        for _ in range(50):
            if os.path.getsize(f"{w}/{name}.gw.out") > 0:
                break
            time.sleep(0.1)
        time.sleep(0.3)
        samples = f"{w}/{name}.samples"
        cmd = ns("NS_CLIENT", f"{self.bin}/mpq-client", "--quiet", "--gw",
                 f'{os.environ["GW_ADDR_1"]}:{GW_PORT}', "--server-name", "gw.test", "--ca",
                 w + "/pki/ca.pem", "--ifaces", "c1,c2", "--create-paths", "--streams", "0",
                 "--sch-mode", str(sch_mode), "--samples", samples, "--wait-paths", "2",
                 *client_args)
        try:
            c = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            c = None
        counters = []
        for p in procs:
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=10)
            lines = [l for l in out.splitlines() if l.startswith("{")]
            counters.append(json.loads(lines[-1]) if lines else None)
        gw.send_signal(signal.SIGINT)
        try:
            gw.wait(timeout=10)
        except subprocess.TimeoutExpired:
            gw.kill()
            gw.wait()
        if c is None:
            check(False, f"{name}: client finished within {timeout} s")
            return None, [], counters
        lines = [l for l in c.stdout.splitlines() if l.startswith("{")]
        if not lines:
            check(False, f"{name}: client printed its figures (rc {c.returncode}): {c.stderr[-500:]}")
            return None, [], counters
        res = json.loads(lines[-1])
        smp = [json.loads(l) for l in open(samples)] if os.path.exists(samples) else []
        return res, smp, counters


def share(hist, lo, hi):
    total = sum(hist.values())
    inside = sum(n for k, n in hist.items() if lo <= int(k) < hi)
    return inside / total if total else 0.0


def print_hist(label, hist):
    total = sum(hist.values()) or 1
    print(f"  {label} one-way delay, 5 ms buckets (share of {total} messages):")
    for k in sorted(hist, key=int):
        n = hist[k]
        print(f"    {int(k):4d}-{int(k) + 5:<4d} ms {n / total:6.1%} " + "#" * round(40 * n / total))


def case_delay(rig, scale):
    print("delay: links 10 ms and 40 ms one way, round-robin datagrams")
    jitter = 5
    n = int(600 * scale)
    common = ["--flows", "1", "--msgs", str(n), "--rate", "100", "--msg-size", "200"]
    links = [["--delay-ms", "10"], ["--delay-ms", "40"]]
    for enhanced in (False, True):
        args = common + (["--enhanced", "--jitter-ms", str(jitter)] if enhanced else [])
        label = "enhanced" if enhanced else "plain"
        res, _, _ = rig.run("delay-" + label, links, args, 1, 60 + 10 * scale)
        if res is None:
            continue
        d = res["datagrams"]
        hist = d["owd_hist_ms"]
        print_hist(label, hist)
        print(f"  {label}: delivered {d['delivered']}/{d['sent']}, owd {json.dumps(d['owd_ms'])}")
        check(d["corrupted"] == 0 and d["duplicated"] == 0, f"{label}: no corrupted or duplicate message")
        if not enhanced:
            fast, slow = share(hist, 5, 25), share(hist, 35, 60)
            check(fast >= 0.2 and slow >= 0.2,
                  f"plain: bimodal, {fast:.0%} near 10 ms and {slow:.0%} near 40 ms (each at least 20%)")
        else:
            near = share(hist, 35, 40 + jitter + 15)
            check(near >= 0.85, f"enhanced: {near:.0%} within 35-{40 + jitter + 15} ms (at least 85%)")
            check(share(hist, 0, 30) <= 0.1, "enhanced: at most 10% below 30 ms")


def case_redundant(rig, scale):
    print("redundant: 5 % random loss each way on both links, --sch-mode 255")
    n = int(8000 * scale)
    links = [["--delay-ms", "5", "--loss", "0.05"], ["--delay-ms", "10", "--loss", "0.05"]]
    args = ["--flows", "2", "--msgs", str(n // 2), "--rate", "400", "--msg-size", "200"]
    res, _, counters = rig.run("redundant", links, args, 255, 60 + 20 * scale)
    if res is None:
        return
    d = res["datagrams"]
    for i, k in enumerate(counters, 1):
        if k:
            for dirn in ("up", "down"):
                c = k[dirn]
                print(f"  link {i} {dirn}: received {c['received']} lost {c['dropped']['loss']} "
                      f"({c['dropped']['loss'] / max(1, c['received']):.2%})")
    # A message is lost when both copies of its way out, or both of its echo, are lost.
    rt = d["lost"] / d["sent"] if d["sent"] else 1
    leg = 1 - math.sqrt(1 - rt)
    target = 1.5 * 0.05 * 0.05
    print(f"  sent {d['sent']} delivered {d['delivered']} lost {d['lost']} duplicated "
          f"{d['duplicated']} corrupted {d['corrupted']}")
    print(f"  residual loss: round trip {rt:.4%}, per leg {leg:.4%} (target at most {target:.4%}, "
          f"single link 5%)")
    check(leg <= target, f"redundant: residual loss per leg {leg:.4%} <= {target:.4%}")
    check(d["duplicated"] == 0 and d["corrupted"] == 0, "redundant: no duplicate reaches the application")


def case_samples(rig, scale):
    print("samples: 5 % loss on link 1 (10 ms), link 2 clean (20 ms), 10 s of datagrams to a sink")
    delays = {1: 10, 2: 20}
    rate, secs = 200, 10 * scale
    links = [["--delay-ms", "10", "--loss", "0.05"], ["--delay-ms", "20"]]
    args = ["--flows", "2", "--msgs", str(int(rate * secs)), "--rate", str(rate), "--msg-size", "500"]
    # Nothing comes back: the client's packets are then its datagrams (every one tracked), not
    # ACKs of echoes, whose losses no one detects and which would dilute Lost.
    res, smp, counters = rig.run("samples", links, args, 1, 60 + 20 * scale, gw_mode="sink")
    if res is None:
        return
    check(len(smp) >= secs, f"samples: {len(smp)} samples over {secs} s")
    check(bool(smp) and smp[-1]["CloseFlag"] and not any(s["CloseFlag"] for s in smp[:-1]),
          "samples: the final sample, and only it, carries the close flag")
    nic = {p["id"]: p["nic"] for p in res["paths"]}
    link_of = {pid: (2 if n == "c2" else 1) for pid, n in nic.items()}  # path 0 leaves on link 1
    tx = {1: 0, 2: 0}
    rx = {1: 0, 2: 0}
    lost = {}
    for s in smp:
        for pid, p in s["PathSamples"].items():
            pid = int(pid)
            tx[link_of.get(pid, 1)] += p["TxBytes"]
            rx[link_of.get(pid, 1)] += p["RxBytes"]
            if pid != 0:
                a = lost.setdefault(pid, [0.0, 0, [], 0])
                a[0] += p["Lost"] * p["TxPackets"]
                a[1] += p["TxPackets"]
                a[3] += p["TxDgPackets"]
                if p["TxPackets"] >= 50:
                    a[2].append(round(p["Lost"], 3))
    last = smp[-1]["PathSamples"] if smp else {}
    for pid, (lw, pk, per, dg) in sorted(lost.items()):
        ratio = lw / pk if pk else 0
        link = link_of.get(pid, 1)
        rtt = last.get(str(pid), {}).get("RTT", -1)
        print(f"  path {pid} ({nic.get(pid)}): sent {pk} packets ({dg} datagram packets), "
              f"Lost over the run {ratio:.4f}, "
              f"per sample {per}, RTT {rtt} ms")
        if link == 1:
            # Lost divides by every packet sent; about a quarter of them here are packets that
            # carry only a STOP_WAITING (one after each ACK), which are never counted lost.
            check(0.02 <= ratio <= 0.07, f"samples: lossy path {pid} Lost {ratio:.4f} within 0.02-0.07")
            per_dg = lw / dg if dg else 0
            check(0.03 <= per_dg <= 0.07,
                  f"samples: lossy path {pid} losses per datagram packet {per_dg:.4f} within 0.03-0.07")
        else:
            check(ratio <= 0.005, f"samples: clean path {pid} Lost {ratio:.4f} near 0")
        want = 2 * delays[link]
        check(want <= rtt <= want + 15, f"samples: path {pid} RTT {rtt} ms near {want} ms")
    for i, k in enumerate(counters, 1):
        if not k:
            check(False, f"samples: counters of link {i}")
            continue
        up = k["up"]["received_bytes"] + 28 * k["up"]["received"]
        down = k["down"]["forwarded_bytes"] + 28 * k["down"]["forwarded"]
        print(f"  link {i}: samples Tx {tx[i]} Rx {rx[i]}, emulator up {up} down {down}; emulator "
              f"dropped {k['up']['dropped']['loss']} of {k['up']['received']} up, "
              f"{k['down']['dropped']['loss']} of {k['down']['received']} down")
        check(abs(tx[i] - up) <= 0.02 * up, f"samples: link {i} Tx bytes within 2% of the emulator's")
        check(abs(rx[i] - down) <= 0.02 * down, f"samples: link {i} Rx bytes within 2% of the emulator's")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--case", action="append", choices=["delay", "redundant", "samples"])
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as w:
        rig = Rig(a.bin, w)
        for name in a.case or ["delay", "redundant", "samples"]:
            {"delay": case_delay, "redundant": case_redundant, "samples": case_samples}[name](rig, a.scale)
        if failures:
            keep = f"/tmp/datagram_paths_failed.{os.getpid()}"
            subprocess.run(["cp", "-r", w, keep])
            print(f"datagram_paths: {len(failures)} failed; files kept in {keep}")
            return 1
    print("datagram_paths: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
