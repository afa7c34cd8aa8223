#!/usr/bin/env python3
"""mpq-client and mpq-gateway say what is wrong in their own words: bad option values exit 2
with the option and the reason (never an abort, never a wrapped value that runs for ever),
--help prints the usage and exits 0, unreadable certificate files and failed binds are named,
a failed certificate check gives its reason under --quiet, a named interface that does not
exist is refused with its name, the client's CPU seconds per GB are what was spent, and --hold
keeps the streams open.

Usage: tools_cli_e2e.py BIN_DIR PKI_DIR [CASE ...]
"""
import functools
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from gateway import Gateway as GatewayProcess
from gateway import sanitizer_report
from test_pki import write_chain

BIN, PKI = sys.argv[1], sys.argv[2]
ONLY = set(sys.argv[3:])
GW = os.path.join(BIN, "mpq-gateway")
CL = os.path.join(BIN, "mpq-client")
WORK = tempfile.mkdtemp(prefix="tools-cli-")
CHAIN = write_chain(PKI, WORK)
KEY = os.path.join(PKI, "leaf_ec.key")
CA = os.path.join(PKI, "ca.pem")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


Gateway = functools.partial(GatewayProcess, GW, PKI, CHAIN, check=check)


def tool(args, timeout=30):
    """Runs a tool to its end: (exit status, stdout, stderr); a run past the time-out is
    killed and reported as status None."""
    try:
        p = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "", "(still running after %ss: killed)" % timeout
    check(not sanitizer_report(p.stderr), f"{args}: sanitizer report:\n{p.stderr[-3000:]}")
    return p.returncode, p.stdout, p.stderr


def first_line(text):
    return text.splitlines()[0] if text else ""


def result_json(out):
    lines = [l for l in out.splitlines() if l.startswith("{")]
    return json.loads(lines[-1]) if lines else {}


def case(name):
    def wrap(f):
        if not ONLY or name in ONLY:
            print("==", name, flush=True)
            f()
        return f
    return wrap


# A gateway address nothing answers: a client that got past its options would time out.
DEAD = ["--gw", "127.0.0.1:9", "--handshake-timeout", "2s"]
GW_REQUIRED = ["--listen", "127.0.0.1:0", "--cert", CHAIN, "--key", KEY]


@case("bad-values")
def _():
    # (tool, extra arguments, option, bad value, what the line must also hold)
    rows = [
        (CL, DEAD, "--versions", "abc", "parse error"),
        (CL, DEAD, "--versions", "39,", "empty item"),
        (CL, DEAD, "--bytes", "-1", "negative"),
        (CL, DEAD, "--bytes", "18446744073709551616", "out of range"),
        (CL, DEAD, "--bytes", "1XiB", "parse error"),
        (CL, DEAD, "--streams", "abc", "parse error"),
        (CL, DEAD, "--streams", "-1", "out of range"),
        (CL, DEAD, "--repeat", "0", "out of range"),
        (CL, DEAD, "--progress-ms", "9x", "parse error"),
        (CL, DEAD, "--ifaces", "lo:300", "out of range"),
        (CL, DEAD, "--idle", "-5s", "negative"),
        (CL, DEAD, "--hold", "-1s", "negative"),
        (CL, DEAD, "--handshake-timeout", "-1s", "negative"),
        (CL, DEAD, "--flows", "-1", "out of range"),
        (CL, DEAD, "--msgs", "-1", "negative"),
        (CL, DEAD, "--msg-size", "1200,", "empty item"),
        (CL, DEAD, "--rate", "fast", "parse error"),
        (CL, DEAD, "--jitter-ms", "-1", "negative"),
        (CL, DEAD, "--drain", "-1s", "negative"),
        (CL, DEAD, "--sch-mode", "-1", "out of range"),
        (GW, GW_REQUIRED, "--versions", "abc", "parse error"),
        (GW, GW_REQUIRED, "--versions", "39,", "empty item"),
        (GW, GW_REQUIRED, "--max-streams", "-1", "negative"),
        (GW, GW_REQUIRED, "--max-streams", "4294967296", "out of range"),
        (GW, GW_REQUIRED, "--idle", "-5s", "negative"),
        (GW, GW_REQUIRED, "--close-after", "-1s", "negative"),
        (GW, GW_REQUIRED, "--close-code", "x", "parse error"),
        (GW, GW_REQUIRED, "--write-client-stream", "-3", "negative"),
        (GW, GW_REQUIRED, "--drop-every", "-1", "negative"),
        (GW, GW_REQUIRED, "--sch-mode", "300", "out of range"),
        (GW, GW_REQUIRED, "--report-after", "-1s", "negative"),
        (GW, GW_REQUIRED, "--close-path-after", "1:-2s", "negative"),
    ]
    for binary, extra, flag, value, reason in rows:
        name = os.path.basename(binary)
        rc, _, err = tool([binary, *extra, flag, value], timeout=20)
        line = first_line(err)
        what = f"{name} {flag} {value}"
        check(rc == 2, f"{what}: exit status {rc}, stderr {err[-400:]!r}")
        check(line.startswith(f"{name}: {flag}") and reason in line,
              f"{what}: want '{name}: {flag} ... {reason}', got {line!r}")
        check("terminate called" not in err, f"{what}: uncaught exception: {err[-400:]!r}")


@case("help")
def _():
    for binary in (CL, GW):
        name = os.path.basename(binary)
        for flag in ("--help", "-h"):
            rc, out, err = tool([binary, flag], timeout=20)
            check(rc == 0, f"{name} {flag}: exit status {rc}, stderr {err[-300:]!r}")
            check(out.startswith(f"usage: {name} "), f"{name} {flag}: stdout {out[:200]!r}")


@case("certificate-files")
def _():
    missing = os.path.join(WORK, "no-such-file.pem")
    garbage = os.path.join(WORK, "garbage.pem")
    with open(garbage, "w") as f:
        f.write("not a certificate\n")
    # (tool, arguments, texts the error line must hold)
    rows = [
        (GW, ["--listen", "127.0.0.1:0", "--cert", missing, "--key", KEY],
         ["--cert", missing, "No such file or directory"]),
        (GW, ["--listen", "127.0.0.1:0", "--cert", CHAIN, "--key", missing],
         ["--key", missing, "No such file or directory"]),
        # A directory opens but cannot be read.
        (GW, ["--listen", "127.0.0.1:0", "--cert", WORK, "--key", KEY],
         ["--cert", WORK, "Is a directory"]),
        (GW, ["--listen", "127.0.0.1:0", "--cert", garbage, "--key", KEY], [garbage]),
        (CL, [*DEAD, "--server-name", "gw.test", "--ca", missing],
         ["--ca", missing, "No such file or directory"]),
        (CL, [*DEAD, "--server-name", "gw.test", "--ca", garbage], ["--ca", garbage]),
    ]
    for binary, args, texts in rows:
        name = os.path.basename(binary)
        rc, _, err = tool([binary, *args], timeout=20)
        line = first_line(err)
        check(rc == 2, f"{name} {args}: exit status {rc}")
        check(all(t in line for t in texts), f"{name} {args}: want {texts} in {line!r}")


@case("bind")
def _():
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    try:
        port = taken.getsockname()[1]
        # (listen address, reason) for a port in use and an address on no interface here
        for addr, reason in ((f"127.0.0.1:{port}", "in use"),
                             ("192.0.2.1:4433", "assign requested address")):
            rc, _, err = tool([GW, "--listen", "127.0.0.1:0", "--listen", addr, "--cert", CHAIN,
                               "--key", KEY, "--quiet"], timeout=20)
            line = [l for l in err.splitlines() if l.startswith("mpq-gateway:")]
            line = line[0] if line else err
            check(rc not in (0, None), f"bind {addr}: exit status {rc}")
            check(addr in line and reason in line, f"bind {addr}: want the address and why, got {line!r}")
    finally:
        taken.close()


@case("certificate-check")
def _():
    g = Gateway("--quiet")
    try:
        # Roots that did not sign the chain; a name the certificate does not hold.
        rows = [["--server-name", "gw.test", "--ca", os.path.join(PKI, "other_ca.pem")],
                ["--server-name", "wrong.example", "--ca", CA]]
        for args in rows:
            rc, out, err = tool([CL, "--quiet", "--gw", g.addr, "--handshake-timeout", "10s",
                                 "--streams", "1", "--bytes", "1KiB", *args], timeout=40)
            lines = [l for l in err.splitlines() if l.startswith("mpq-client:")]
            line = lines[-1] if lines else ""
            check(rc == 1, f"certificate check {args}: exit status {rc}")
            # The JSON line keeps its form; the line on stderr says why.
            check(result_json(out).get("close_error") == "ProofInvalid",
                  f"certificate check {args}: {out[-300:]!r}")
            check(line.startswith("mpq-client: ProofInvalid: ") and
                  len(line) > len("mpq-client: ProofInvalid: ") + 5,
                  f"certificate check {args}: no reason under --quiet: {err[-500:]!r}")
            print(f"  {args[1]} {args[3]}: {line}", flush=True)
    finally:
        g.stop()


@case("ifaces")
def _():
    g = Gateway("--quiet")
    try:
        rc, out, err = tool([CL, "--quiet", "--gw", g.addr, "--server-name", "gw.test", "--ca", CA,
                             "--streams", "1", "--bytes", "1KiB", "--ifaces", "nosuch0,nosuch1",
                             "--create-paths"], timeout=40)
        line = first_line(err)
        check(rc == 2, f"ifaces: exit status {rc}, {out[-300:]!r}")
        check("nosuch0" in line and "no such network interface" in line, f"ifaces: {line!r}")
        # "default" and the loopback exist everywhere.
        rc, out, err = tool([CL, "--quiet", "--gw", g.addr, "--server-name", "gw.test", "--ca", CA,
                             "--streams", "1", "--bytes", "1KiB", "--ifaces", "default,lo:3"],
                            timeout=40)
        check(rc == 0 and result_json(out).get("ok"), f"ifaces that exist: {rc} {err[-300:]!r}")
    finally:
        g.stop()


@case("cpu-per-gb")
def _():
    # The figure is the CPU seconds spent per GB moved: an echo moves each byte twice, a
    # download once.
    for mode, times in (("source", 1), ("echo", 2)):
        g = Gateway("--quiet", "--mode", mode)
        try:
            rc, out, err = tool([CL, "--quiet", "--gw", g.addr, "--server-name", "gw.test", "--ca",
                                 CA, "--mode", mode, "--streams", "2", "--bytes", "4MiB"],
                                timeout=60)
            r = result_json(out)
            check(rc == 0 and r.get("ok"), f"cpu {mode}: {rc} {err[-300:]!r}")
            moved = times * r.get("bytes", 0) * r.get("streams", 0) / 1e9
            spent = r.get("cpu_seconds_per_gb", 0) * moved
            check(abs(spent - r.get("cpu_seconds", -1)) <= 1e-6 + 1e-6 * r.get("cpu_seconds", 0),
                  f"cpu {mode}: {r.get('cpu_seconds_per_gb')} s/GB x {moved} GB = {spent}, "
                  f"spent {r.get('cpu_seconds')}")
        finally:
            g.stop()


def threads_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def held_threads(addr, streams, hold_s):
    """Runs the client with --hold and samples its thread count; returns (exit status, JSON,
    the median count over the middle of the hold)."""
    p = subprocess.Popen([CL, "--quiet", "--gw", addr, "--server-name", "gw.test", "--ca", CA,
                          "--streams", str(streams), "--bytes", "64KiB", "--hold", f"{hold_s}s"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            n = threads_of(p.pid)
            if n is not None:
                samples.append((time.monotonic(), n))
            time.sleep(0.05)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    try:
        out, _ = p.communicate(timeout=60 + hold_s)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    end = time.monotonic()
    done.set()
    t.join(5)
    # The hold is the run's last hold_s seconds but for the close; its middle is safely inside.
    middle = sorted(n for at, n in samples if end - hold_s + 0.5 <= at <= end - 0.7)
    return p.returncode, result_json(out), middle[len(middle) // 2] if middle else 0


@case("hold")
def _():
    # Each open stream keeps its reader and writer threads in the client; streams that have
    # ended keep none. The count with no streams is the baseline.
    g = Gateway("--quiet")
    try:
        streams, hold_s = 16, 3
        rc0, r0, base = held_threads(g.addr, 0, hold_s)
        rc, r, held = held_threads(g.addr, streams, hold_s)
        check(rc0 == 0 and rc == 0 and r.get("ok"), f"hold: {rc0} {rc} {r}")
        check(held >= base + 2 * streams,
              f"hold: {held} threads while holding {streams} streams, {base} with none")
        print(f"  threads while holding: {held} with {streams} streams, {base} with none",
              flush=True)
    finally:
        g.stop()


print("failures:", len(failures) if failures else "none")
sys.exit(1 if failures else 0)
