#!/usr/bin/env python3
"""The corvane program's command line, as a user meets it: exit codes, the usage on standard
error, the version line, the log directory and the two JSON files.

usage: corvane_cli_test.py PATH_TO_CORVANE
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

BIN = None


def run(args, cwd, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k != "PROFILING"}
    env.update(env_extra or {})
    return subprocess.run([BIN] + args, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=30)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_version(self):
        r = run(["-V"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l for l in r.stdout.splitlines() if l.startswith("Version - ")]
        self.assertEqual(len(lines), 1, r.stdout)
        self.assertRegex(lines[0], r"^Version - V0\.1 \[0\.1\.0-[0-9a-f]+; "
                                   r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\]$")
        # The only other line is the logger's set-up line, in its initial form.
        others = [l for l in r.stdout.splitlines() if l not in lines]
        self.assertEqual(len(others), 1, others)
        self.assertRegex(others[0], r'^time="[^"]+" level=info '
                                    r'msg="init log end, disable log file: false"$')
        with open(os.path.join(self.dir, "log", "corvane.log")) as f:
            self.assertIn('msg="init log end, disable log file: false"', f.read())

    def test_version_without_log_file(self):
        r = run(["-V", "-disableLogFile", "-keepRetry=false"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "log")))

    def test_help_and_bad_options(self):
        for args, code, first in [
            (["-h"], 0, "Usage of "),
            (["-help"], 0, "Usage of "),
            (["-nosuch"], 2, "flag provided but not defined: -nosuch"),
            (["-maxRTT", "500"], 2, 'invalid value "500" for flag -maxRTT: parse error'),
            (["-n", "1.5"], 2, 'invalid value "1.5" for flag -n: parse error'),
            (["-P", "1", "-V"], 2, "flag provided but not defined: -P"),
            (["-jitterDelay", "4294967296"], 2,
             'invalid value "4294967296" for flag -jitterDelay: value out of range'),
        ]:
            r = run(args, self.dir)
            self.assertEqual(r.returncode, code, args)
            self.assertEqual(r.stdout, "", args)
            self.assertTrue(r.stderr.startswith(first), (args, r.stderr[:200]))
            self.assertIn("  -maxRTT duration\n    \tcheck path when rtt over it (default 460ms)\n",
                          r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.dir, "log")), args)

    def test_profiling_defines_P(self):
        r = run(["-P", "16060", "-V", "-disableLogFile"], self.dir, {"PROFILING": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_config_files(self):
        ext = os.path.join(self.dir, "ext.json")
        metric = os.path.join(self.dir, "metric.json")
        for text, logged in [
            ("[1, 2]", "Unmarshal extended config failed"),
            ("{bad", "Unmarshal extended config failed"),
            ('{"quic": {"x": 1}}', None),
        ]:
            with open(ext, "w") as f:
                f.write(text)
            with open(metric, "w") as f:
                f.write('{"direct": {"ProbeCfg": {}}, "other": {}}')
            r = run(["-V", "-disableLogFile", "-extConfig", ext, "-metricConfig", metric],
                    self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            if logged:
                self.assertIn(logged, r.stdout)
                self.assertIn("level=error", r.stdout)
            else:
                self.assertNotIn("level=error", r.stdout, r.stdout)
        r = run(["-V", "-disableLogFile", "-extConfig", os.path.join(self.dir, "none.json")],
                self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertIn("[MainProcess] Failed to read extended config file '", r.stdout)

    def test_failed_core_start_is_fatal(self):
        # A refused setting fails the core start before any listener or registration.
        r = run(["-disableLogFile", "-token", "tok-SECRET", "-cc", "BBR"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn('level=fatal msg="[MainProcess] Start core failed: invalid congestion '
                      'control algorithm: BBR"', r.stdout)
        self.assertNotIn("tok-SECRET", r.stdout + r.stderr)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
