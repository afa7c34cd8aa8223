"""The edge plugin against the stand-in edge gateway: what the plugin sends is accepted (TCP
forwarded to a local echo, UDP echoed and reported from its destination), and a header with a
flipped byte, a wrong token or an old time is refused."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edge_standin import EdgeStandIn  # noqa: E402

WIRECHECK = os.environ.get("WIRECHECK") or sys.argv.pop()


def run(args, stdin=""):
    return subprocess.run([WIRECHECK] + args, input=stdin, capture_output=True, text=True,
                          timeout=30)


class EdgePlugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.edge = EdgeStandIn("tok")
        cls.echo = socket.create_server(("127.0.0.1", 0))

        def serve():
            while True:
                try:
                    c, _ = cls.echo.accept()
                except OSError:
                    return
                with c:
                    while True:
                        d = c.recv(65536)
                        if not d:
                            break
                        c.sendall(d)
        threading.Thread(target=serve, daemon=True).start()
        cls.echo_addr = "127.0.0.1:%d" % cls.echo.getsockname()[1]

    @classmethod
    def tearDownClass(cls):
        cls.edge.close()
        cls.echo.close()

    def test_tcp_through_the_plugin(self):
        p = run(["edge-dial", "--gw", self.edge.addr, "--token", "tok", self.echo_addr],
                b"hello edge".hex())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(bytes.fromhex(p.stdout.strip()), b"hello edge")
        self.assertIn("tcp crc ok " + self.echo_addr, self.edge.log)

    def test_udp_through_the_plugin(self):
        p = run(["edge-dial", "--gw", self.edge.addr, "--token", "tok", "--udp", "192.0.2.7:53"],
                "c0ffee")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.strip(), "from 192.0.2.7:53 payload c0ffee")
        self.assertIn("udp crc ok 192.0.2.7:53", self.edge.log)

    def raw(self, header_hex):
        host, port = self.edge.addr.rsplit(":", 1)
        c = socket.create_connection((host, int(port)))
        c.sendall(bytes.fromhex(header_hex))
        c.settimeout(5)
        got = c.recv(10)
        c.close()
        return got

    def test_refusals(self):
        now = str(int(time.time()))
        good = run(["edge-header", "--token", "tok", "--ts", now, self.echo_addr]).stdout.strip()
        flipped = bytearray(bytes.fromhex(good))
        flipped[8] ^= 0x40
        before = len(self.edge.log)
        self.assertEqual(self.raw(flipped.hex()), b"")
        wrong = run(["edge-header", "--token", "other", "--ts", now, self.echo_addr]).stdout.strip()
        self.assertEqual(self.raw(wrong), b"")
        old = run(["edge-header", "--token", "tok", "--ts", "1000", self.echo_addr]).stdout.strip()
        self.assertEqual(self.raw(old), b"")
        deadline = time.time() + 5
        while len(self.edge.log) < before + 3 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.edge.log[before:before + 3],
                         ["tcp refused: bad crc", "tcp refused: bad crc", "tcp refused: time skew"])


if __name__ == "__main__":
    unittest.main()
