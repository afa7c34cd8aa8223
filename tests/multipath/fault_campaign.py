#!/usr/bin/env python3
"""Transfers over two shaped links while faults are injected on them, under several scheduler
policies. Runs inside netns.sh (NS_CLIENT, NS_GW, GW_ADDR_1 set; root namespace).

  fault_campaign.py BIN_DIR WORK_DIR [--faults N] [--seed S] [--bytes SIZE] [--repeat R]
                    [--policies 0,6,255] [--assert]

Per policy: an echo and a download gateway, and batches of `mpq-client --repeat R` taking
turns (echo, download) while an injector works through N faults, one at a time, each on a link
picked at random:
  down    the client's veth down for 0.5-2 s, then up (with its policy routes)
  drop    nftables drops everything arriving on the link, both ends, for 1-3 s
  oneway  the same on one end only (upload or download lost) for 1-3 s
  addr    the client's address on the link removed for 0.5-2 s, then added back
with 0.5-2 s of calm between faults. Every fault is undone before the injector exits, also when
it is stopped early. The batch running when the last fault ends finishes, then the next policy.

Figures per policy (printed, one JSON line each, then a table): transfers completed intact
(both SHA-256 equal, every byte back), transfers failed with their error, the longest time with
no byte received inside a transfer and between two transfers of a batch (stalls over 10 s
counted), the transfers whose session had a path on one link only (it was dialled while the
other link had lost its address or was down) and the longest stall of those that had both, and
the client's descriptors and threads after its first transfer and at its end.
With --assert the exit status is 1 unless every transfer was intact, none failed, no stall was
over 10 s and no batch ended with more descriptors or threads than it had after its first
transfer.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

STALL_LIMIT_MS = 10_000


def ns_run(ns, *cmd, check=False):
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], check=check,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


class Links:
    """Faults on the links of netns.sh and their undoing."""

    def __init__(self):
        self.client = os.environ["NS_CLIENT"]
        self.gw = os.environ["NS_GW"]

    def restore_routes(self, i):
        for route in ([f"198.18.{i}.0/24", "dev", f"c{i}", "src", f"198.18.{i}.2"],
                      ["default", "via", f"198.18.{i}.1", "dev", f"c{i}"]):
            ns_run(self.client, "ip", "route", "replace", *route, "table", str(100 + i))

    def nft_drop(self, ns, dev, table):
        rules = (f"table netdev {table} {{\n  chain in {{\n"
                 f"    type filter hook ingress device \"{dev}\" priority 0; policy drop;\n  }}\n}}\n")
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True,
                       check=True, stdout=subprocess.DEVNULL)

    def nft_undrop(self, ns, table):
        ns_run(ns, "nft", "delete", "table", "netdev", table)

    def apply(self, kind, i, side):
        if kind == "down":
            ns_run(self.client, "ip", "link", "set", f"c{i}", "down", check=True)
        elif kind == "addr":
            ns_run(self.client, "ip", "addr", "del", f"198.18.{i}.2/24", "dev", f"c{i}", check=True)
        else:
            if kind == "drop" or side == "download":
                self.nft_drop(self.client, f"c{i}", f"fault{i}")
            if kind == "drop" or side == "upload":
                self.nft_drop(self.gw, f"g{i}", f"fault{i}")

    def undo(self, kind, i, side):
        if kind == "down":
            ns_run(self.client, "ip", "link", "set", f"c{i}", "up")
            self.restore_routes(i)
        elif kind == "addr":
            ns_run(self.client, "ip", "addr", "add", f"198.18.{i}.2/24", "dev", f"c{i}")
            self.restore_routes(i)
        else:
            if kind == "drop" or side == "download":
                self.nft_undrop(self.client, f"fault{i}")
            if kind == "drop" or side == "upload":
                self.nft_undrop(self.gw, f"fault{i}")


class Injector(threading.Thread):
    KINDS = ["down", "drop", "oneway", "addr"]

    def __init__(self, links, faults, rng, log):
        super().__init__(daemon=True)
        self.links, self.faults, self.rng, self.log = links, faults, rng, log
        self.stop = threading.Event()
        self.done = 0
        self.error = ""
        self.counts = {k: 0 for k in self.KINDS}

    def run(self):
        try:
            self.inject()
        except Exception as e:  # the campaign reports it; a half-applied fault is undone above
            self.error = f"{type(e).__name__}: {e}"

    def inject(self):
        for n in range(self.faults):
            if self.stop.is_set():
                break
            kind = self.KINDS[n % len(self.KINDS)] if n < len(self.KINDS) else self.rng.choice(self.KINDS)
            link = self.rng.choice([1, 2])
            side = self.rng.choice(["upload", "download"]) if kind == "oneway" else ""
            hold = self.rng.uniform(0.5, 2) if kind in ("down", "addr") else self.rng.uniform(1, 3)
            calm = self.rng.uniform(0.5, 2)
            t0 = int(time.time() * 1000)
            try:
                self.links.apply(kind, link, side)
                self.stop.wait(hold)
            finally:
                self.links.undo(kind, link, side)
            self.log.write(json.dumps({"fault": kind, "link": link, "side": side, "start_ms": t0,
                                       "hold_ms": int(hold * 1000)}) + "\n")
            self.log.flush()
            self.done += 1
            self.counts[kind] += 1
            self.stop.wait(calm)


def parse_batch(out_path, total):
    """Rounds, their longest stalls and the batch's summary from one client's stdout."""
    lines = []
    for line in open(out_path):
        if line.startswith("{"):
            try:
                lines.append(json.loads(line))
            except ValueError:
                pass
    trace = [j for j in lines if j.get("progress")]
    results = [j for j in lines if not j.get("progress")]
    summary = next((j for j in results if "rounds" in j), None)
    failed = [j for j in results if "rounds" not in j and not j.get("ok")]
    # A new transfer's trace starts again from 0 bytes.
    rounds, cur = [], []
    for p in trace:
        if cur and p["received"] < cur[-1]["received"]:
            rounds.append(cur)
            cur = []
        cur.append(p)
    if cur:
        rounds.append(cur)
    # A session keeps the interface sockets it opened when it started: one dialled while a link
    # had lost its address has a path on the other link alone, and may not switch away from it.
    stall_in, stall_between, stall_both, short = 0, 0, 0, 0
    for r in rounds:
        nics = {q["nic"] for q in r[-1]["paths"] if q["id"] != 0}
        both = len(nics) >= 2
        short += not both
        last_growth = r[0]["unix_ms"]
        for a, b in zip(r, r[1:]):
            if b["received"] > a["received"] or b["received"] >= total:
                last_growth = b["unix_ms"]
            stall_in = max(stall_in, b["unix_ms"] - last_growth)
            if both:
                stall_both = max(stall_both, b["unix_ms"] - last_growth)
    for a, b in zip(rounds, rounds[1:]):
        stall_between = max(stall_between, b[0]["unix_ms"] - a[-1]["unix_ms"])
    return summary, failed, stall_in, stall_between, stall_both, short


def size_bytes(text):
    units = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    return int(text[:-3]) * units[text[-3:]] if text[-3:] in units else int(text)


def run_policy(args, policy, links, rng, work):
    pki = args.pki
    gws = []
    ports = {"echo": 4433, "source": 4434}
    for mode, port in ports.items():
        gws.append(subprocess.Popen(
            ["ip", "netns", "exec", links.gw, f"{args.bin}/mpq-gateway", "--quiet",
             "--listen", f"{os.environ['GW_ADDR_1']}:{port}", "--mode", mode,
             "--sch-mode", str(policy), "--cert", f"{pki}/chain.pem", "--key", f"{pki}/leaf_ec.key"],
            stdout=open(f"{work}/gw{policy}_{mode}.out", "w"),
            stderr=open(f"{work}/gw{policy}_{mode}.err", "w")))
    for _ in range(100):
        if all(os.path.getsize(f"{work}/gw{policy}_{m}.out") > 0 for m in ports):
            break
        time.sleep(0.1)
    log = open(f"{work}/faults{policy}.jsonl", "w")
    inj = Injector(links, args.faults, rng, log)
    fig = {"policy": policy, "transfers_ok": 0, "transfers_failed": 0, "errors": [],
           "stall_in_transfer_ms": 0, "stall_between_transfers_ms": 0, "stalls_over_10s": 0,
           "stall_with_both_links_ms": 0, "transfers_on_one_link": 0, "batches": []}
    total = size_bytes(args.bytes)
    inj.start()
    try:
        for b in range(args.max_batches):
            if b > 0 and not inj.is_alive():
                break
            mode = ["echo", "source"][b % 2]
            out = f"{work}/client{policy}_{b}.out"
            err = f"{work}/client{policy}_{b}.err"
            cmd = ["ip", "netns", "exec", links.client, "timeout", str(args.batch_timeout),
                   f"{args.bin}/mpq-client", "--quiet", "--gw", f"{os.environ['GW_ADDR_1']}:{ports[mode]}",
                   "--server-name", "gw.test", "--ca", f"{pki}/pki/ca.pem", "--ifaces", "c1,c2",
                   "--create-paths", "--sch-mode", str(policy), "--mode", mode, "--bytes", args.bytes,
                   "--repeat", str(args.repeat), "--progress-ms", "100"]
            rc = subprocess.run(cmd, stdout=open(out, "w"), stderr=open(err, "w")).returncode
            summary, failed, s_in, s_between, s_both, short = parse_batch(out, total)
            ok_rounds = summary["rounds"] if summary else 0
            fig["transfers_ok"] += ok_rounds
            errtext = ""
            # A batch stops at its first failed transfer (a failed dial prints no summary).
            if ok_rounds < args.repeat:
                fig["transfers_failed"] += 1
                lines = [l.strip() for l in open(err) if l.startswith("mpq-client:")]
                errtext = lines[-1] if lines else f"exit {rc}" + (" (timed out)" if rc == 124 else "")
                fig["errors"].append(f"{mode} batch {b}: {errtext}")
            # The client's baseline is taken after its first transfer.
            has_base = ok_rounds >= 2
            fig["stall_in_transfer_ms"] = max(fig["stall_in_transfer_ms"], s_in)
            fig["stall_between_transfers_ms"] = max(fig["stall_between_transfers_ms"], s_between)
            fig["stalls_over_10s"] += int(s_in > STALL_LIMIT_MS) + int(s_between > STALL_LIMIT_MS)
            fig["stall_with_both_links_ms"] = max(fig["stall_with_both_links_ms"], s_both)
            fig["transfers_on_one_link"] += short
            fig["batches"].append({
                "mode": mode, "rc": rc, "ok": ok_rounds, "faults_so_far": inj.done,
                "fds": [summary["fds_start"], summary["fds_end"]] if has_base else None,
                "threads": [summary["threads_start"], summary["threads_end"]] if has_base else None,
                "stall_ms": s_in, "error": errtext})
    finally:
        inj.stop.set()
        inj.join()
        for g in gws:
            g.terminate()
        for g in gws:
            try:
                g.wait(5)
            except subprocess.TimeoutExpired:
                g.kill()
                g.wait()
    fig["faults"] = inj.done
    if inj.error:
        fig["errors"].append("injector: " + inj.error)
    fig["fault_kinds"] = inj.counts
    fig["leaks"] = [b for b in fig["batches"]
                    if b["fds"] and (b["fds"][1] > b["fds"][0] or b["threads"][1] > b["threads"][0])]
    return fig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("work")
    ap.add_argument("--faults", type=int, default=110)
    ap.add_argument("--seed", type=int, default=30)
    ap.add_argument("--bytes", default="8MiB")
    ap.add_argument("--repeat", type=int, default=8)
    ap.add_argument("--policies", default="0,6,255")
    ap.add_argument("--max-batches", type=int, default=40)
    ap.add_argument("--batch-timeout", type=int, default=600)
    ap.add_argument("--pki", default="")
    ap.add_argument("--assert", dest="check", action="store_true")
    args = ap.parse_args()
    links = Links()
    figs = []
    for n, p in enumerate(int(x) for x in args.policies.split(",")):
        rng = random.Random(args.seed * 1000 + n)
        fig = run_policy(args, p, links, rng, args.work)
        print(json.dumps(fig), flush=True)
        figs.append(fig)
    names = {0: "default", 6: "fast switching", 255: "redundant"}
    print(f"\n{'policy':<15} {'faults':>6} {'intact':>6} {'failed':>6} {'stall in/between ms':>20} "
          f"{'>10 s':>5} {'one link':>8} {'both: stall ms':>14}  fds first->end  threads first->end")
    bad = False
    for f in figs:
        fds = " ".join(f"{b['fds'][0]}->{b['fds'][1]}" for b in f["batches"] if b["fds"])
        thr = " ".join(f"{b['threads'][0]}->{b['threads'][1]}" for b in f["batches"] if b["threads"])
        print(f"{names.get(f['policy'], f['policy']):<15} {f['faults']:>6} {f['transfers_ok']:>6} "
              f"{f['transfers_failed']:>6} {str(f['stall_in_transfer_ms']) + '/' + str(f['stall_between_transfers_ms']):>20} "
              f"{f['stalls_over_10s']:>5} {f['transfers_on_one_link']:>8} {f['stall_with_both_links_ms']:>14}  {fds}  {thr}")
        for e in f["errors"]:
            print(f"  failed: {e}")
        bad = bad or f["transfers_failed"] or f["errors"] or f["stalls_over_10s"] or f["leaks"] or not f["transfers_ok"]
    print(f"faults in all: {sum(f['faults'] for f in figs)}; transfers intact: "
          f"{sum(f['transfers_ok'] for f in figs)}; failed: {sum(f['transfers_failed'] for f in figs)}")
    if args.check and bad:
        print("fault_campaign: FAILED (a transfer failed, stalled over 10 s or a batch leaked)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
