"""mpq-gateway for the loopback end-to-end scripts: started with the test PKI's chain, ready once
its listen line names the addresses it bound, ended with SIGTERM. Its stderr goes to a file, not
a pipe, so that a report nobody reads yet cannot block it; its stdout is drained while it ends,
so that events it prints cannot either."""
import functools
import json
import os
import subprocess
import tempfile


def sanitizer_report(text):
    return "ThreadSanitizer" in text or "AddressSanitizer" in text


def sanitizer_clean(check, text, who):
    check(not sanitizer_report(text), who + " sanitizer report:\n" + text[-3000:])


class Gateway:
    """binary, pki and chain name the program and its certificate; args are more of its options.
    With check, stop() fails it on a sanitizer report in the gateway's stderr."""

    def __init__(self, binary, pki, chain, *args, listen=("127.0.0.1:0",), check=None):
        self.check = check
        self.err = tempfile.TemporaryFile(mode="w+")
        listens = [a for addr in listen for a in ("--listen", addr)]
        self.p = subprocess.Popen([binary, *listens, "--cert", chain, "--key",
                                   os.path.join(pki, "leaf_ec.key"), *args],
                                  stdout=subprocess.PIPE, stderr=self.err, text=True)
        try:
            self.listening = json.loads(self.p.stdout.readline())
            self.addrs = self.listening["addrs"]
        except BaseException:
            self.p.kill()
            self.p.wait()
            raise
        self.addr = self.addrs[0]
        self.out = self.stderr = ""

    def stop(self, timeout=30, hang_raises=False):
        """Ends the gateway, killed when it outlasts timeout (and then, with hang_raises, the
        time-out raised); returns what it printed on stdout after the listen line and on
        stderr, also kept in self.out and self.stderr."""
        self.p.terminate()
        try:
            self.out, _ = self.p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.out, _ = self.p.communicate()
            if hang_raises:
                raise
        self.err.seek(0)
        self.stderr = self.err.read()
        self.err.close()
        if self.check:
            sanitizer_clean(self.check, self.stderr, "gateway")
        return self.out, self.stderr

    def events(self):
        """The JSON events it printed, once stopped."""
        return [json.loads(line) for line in self.out.splitlines() if line.strip()]


def failure_checks():
    """A list of failed checks and the check function that fills it (printing each failure)."""
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, flush=True)

    return failures, check


def relay_gateway(bin_dir, pki, chain, check):
    """Gateway(...) for the test gateway in relay mode."""
    return functools.partial(Gateway, os.path.join(bin_dir, "mpq-gateway"), pki, chain,
                             "--mode", "relay", check=check)
