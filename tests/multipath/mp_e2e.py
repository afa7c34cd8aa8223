"""Shared pieces of the loopback multipath cases: the gateway's chain file from the test PKI
and a check list that prints each outcome and gives the exit status."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
from gateway import Gateway, sanitizer_report  # noqa: E402
from test_pki import write_chain  # noqa: E402


__all__ = ["Checks", "Gateway", "chain_file", "no_sanitizer_report", "setup"]


def chain_file(pki, prefix):
    return write_chain(pki, tempfile.mkdtemp(prefix=prefix))


def setup(prefix):
    """From the command line (BIN PKI): the PKI folder, the gateway and client binaries, the
    gateway's chain file in a fresh folder named after prefix, and an empty check list."""
    bin_dir, pki = sys.argv[1], sys.argv[2]
    return (pki, os.path.join(bin_dir, "mpq-gateway"), os.path.join(bin_dir, "mpq-client"),
            chain_file(pki, prefix), Checks())


class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        print(("ok: " if cond else "FAIL: ") + what, flush=True)
        if not cond:
            self.failures.append(what)

    def exit(self):
        sys.exit(1 if self.failures else 0)


def no_sanitizer_report(check, who, text):
    check(not sanitizer_report(text),
          f"{who}: no sanitizer report" + ("" if "Sanitizer" not in text else ":\n" + text[-4000:]))
