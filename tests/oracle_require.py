"""The reference programs and Python modules the tests compare against. A missing one skips
the check, except under CORVANE_REQUIRE_ORACLES=1 (set by the CI script), where it fails it:
CI must not pass by running fewer checks."""

import importlib
import os
import shutil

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
