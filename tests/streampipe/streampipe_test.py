"""Runs streampipe over a lossy, duplicating, reordering link: every stream's bytes arrive
intact (equal digests, exit 0), retransmissions happen, and the same arguments give the same
figures apart from the time."""

import hashlib
import json
import subprocess
import sys
import unittest

STREAMPIPE = sys.argv.pop()


def pipe(*args):
    p = subprocess.run([STREAMPIPE] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=240)
    return p, (json.loads(p.stdout) if p.stdout.strip() else None)


class StreamPipe(unittest.TestCase):
    KEYS = {"bytes_in", "bytes_out", "sha256_in", "sha256_out", "packets",
            "retransmitted_frames", "seconds"}

    def test_lossy_link_delivers_every_stream(self):
        for seed, loss, dup, reorder in [(1, 0.03, 0.02, 0.1), (2, 0.2, 0.1, 0.3), (3, 0, 0, 0)]:
            with self.subTest(seed=seed, loss=loss):
                args = ["--bytes", 3000000, "--streams", 8, "--loss", loss, "--dup", dup,
                        "--reorder", reorder, "--seed", seed]
                p, f = pipe(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(set(f), self.KEYS)
                self.assertEqual(f["bytes_in"], 3000000)
                self.assertEqual(f["bytes_out"], 3000000)
                self.assertEqual(f["sha256_in"], f["sha256_out"])
                if loss:
                    self.assertGreater(f["retransmitted_frames"], 0)
                else:
                    self.assertEqual(f["retransmitted_frames"], 0)
                # At most 1350 bytes a packet, so at least this many packets.
                self.assertGreaterEqual(f["packets"], 3000000 // 1350)
                _, again = pipe(*args)
                f.pop("seconds"), again.pop("seconds")
                self.assertEqual(f, again)

    def test_digest_is_over_the_streams_own_digests(self):
        # One empty stream: the digest of the digest of nothing.
        p, f = pipe("--bytes", 0, "--streams", 1)
        self.assertEqual(p.returncode, 0, p.stderr)
        want = hashlib.sha256(hashlib.sha256(b"").digest()).hexdigest()
        self.assertEqual(f["sha256_in"], want)
        self.assertEqual(f["sha256_out"], want)

    def test_bad_usage(self):
        for args in [[], ["--bytes", "x"], ["--bytes", 10, "--loss", 1.5],
                     ["--bytes", 10, "--streams", 0], ["--bytes", 10, "--frob", 1]]:
            with self.subTest(args=args):
                p, _ = pipe(*args)
                self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=1)
