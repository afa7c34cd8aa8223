"""Shared pieces of the loopback multipath cases: the gateway's chain file from the test PKI
and a check list that prints each outcome and gives the exit status."""
import os
import sys
import tempfile


def chain_file(pki, prefix):
    work = tempfile.mkdtemp(prefix=prefix)
    chain = os.path.join(work, "chain.pem")
    with open(chain, "w") as out:
        for name in ("leaf_ec.pem", "int.pem"):
            with open(os.path.join(pki, name)) as f:
                out.write(f.read())
    return chain


class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        print(("ok: " if cond else "FAIL: ") + what, flush=True)
        if not cond:
            self.failures.append(what)

    def exit(self):
        sys.exit(1 if self.failures else 0)
