"""The reference programs and Python modules the tests compare against. A missing one skips
the check, except under CORVANE_REQUIRE_ORACLES=1 (set by the CI script), where it fails it:
CI must not pass by running fewer checks."""

import importlib
import os
import shutil
import subprocess
import sys
import tempfile

# Daemons such as danted and dnsmasq live in sbin, often not on a user's PATH.
SBIN = ("/usr/sbin", "/sbin")


def required():
    return os.environ.get("CORVANE_REQUIRE_ORACLES") == "1"


def find_program(name):
    """The program's path, or None."""
    found = shutil.which(name)
    if found:
        return found
    for d in SBIN:
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def missing_program(name):
    return "the reference program %s is missing (not on PATH nor in %s)" % (name, ":".join(SBIN))


def missing_module(module, package):
    return "the python module %s is missing (Debian package %s)" % (module, package)


def unavailable(test, why):
    """Skips the unittest case, or fails it under CORVANE_REQUIRE_ORACLES=1."""
    if required():
        test.fail(why + " (CORVANE_REQUIRE_ORACLES=1)")
    test.skipTest(why)


def require_program(test, name):
    """The program's path; skips or fails `test` when it is missing."""
    path = find_program(name)
    if path is None:
        unavailable(test, missing_program(name))
    return path


def require_module(test, module, package):
    """The imported module; skips or fails `test` when it cannot be imported."""
    try:
        return importlib.import_module(module)
    except ImportError:
        pass
    unavailable(test, missing_module(module, package))


# Go runs offline here, from its standard library only.
GO_ENV = dict(os.environ, GO111MODULE="off", GOPROXY="off", GOFLAGS="",
              GOCACHE=os.environ.get("GOCACHE") or os.path.join(tempfile.gettempdir(),
                                                                "corvane-gocache-%d" % os.getuid()),
              GOPATH=os.path.join(tempfile.gettempdir(), "corvane-gopath-%d" % os.getuid()))


def build_go_or_exit(source, out):
    """Builds the Go program `source` into `out` and returns `out`. Without `go` the script
    exits 77 (a skip), or 1 under CORVANE_REQUIRE_ORACLES=1; a failed build exits 1."""
    go = find_program("go")
    if go is None:
        why = missing_program("go")
        if required():
            print("FAIL:", why, "(CORVANE_REQUIRE_ORACLES=1)")
            sys.exit(1)
        print("skipped:", why)
        sys.exit(77)
    r = subprocess.run([go, "build", "-o", out, source], env=GO_ENV, capture_output=True,
                       text=True, timeout=240)
    if r.returncode != 0:
        print("FAIL: building the Go reference:", r.stdout, r.stderr)
        sys.exit(1)
    return out
