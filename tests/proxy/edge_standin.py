"""A stand-in for the edge gateway on loopback: checks the edge header of each TCP connection and
each UDP datagram (magic, flags, CRC-32 with the token, time skew), forwards TCP to the target
it names and echoes UDP payloads. Each decision is kept in `log`."""
import os
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from loopback_ports import bound_udp_tcp  # noqa: E402

MAX_SKEW = 60


def check_header(data, token):
    """(target, header length) or raises ValueError with the reason."""
    if len(data) < 6 or data[:2] != b"L4":
        raise ValueError("bad magic")
    flags = struct.unpack(">I", data[2:6])[0]
    if flags == 0x01000000:
        alen, fam = 4, socket.AF_INET
    elif flags == 0x81000000:
        alen, fam = 16, socket.AF_INET6
    else:
        raise ValueError("bad flags %08x" % flags)
    n = 6 + alen + 10
    if len(data) < n:
        raise ValueError("short header")
    ip, (port, ts, crc) = data[6:6 + alen], struct.unpack(">HII", data[6 + alen:n])
    if zlib.crc32(data[6:6 + alen + 6] + token) != crc:
        raise ValueError("bad crc")
    if abs(time.time() - ts) > MAX_SKEW:
        raise ValueError("time skew")
    return (socket.inet_ntop(fam, ip), port), n


class EdgeStandIn:
    def __init__(self, token):
        self.token = token.encode()
        self.log = []
        self.tcp, self.udp = bound_udp_tcp()
        self.tcp.listen()
        self.addr = "127.0.0.1:%d" % self.tcp.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._udp, daemon=True).start()

    @staticmethod
    def _recv_exactly(c, n, data=b""):
        while len(data) < n:
            chunk = c.recv(n - len(data))
            if not chunk:
                raise ValueError("short header")
            data += chunk
        return data

    def _read_header(self, c):
        data = self._recv_exactly(c, 6)
        data = self._recv_exactly(c, 32 if data[2:6] == b"\x81\0\0\0" else 20, data)
        return check_header(data, self.token), data

    def _accept(self):
        while True:
            try:
                c, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            (target, n), data = self._read_header(c)
        except ValueError as e:
            self.log.append("tcp refused: %s" % e)
            c.close()
            return
        self.log.append("tcp crc ok %s:%d" % target)
        up = socket.create_connection(target)
        if len(data) > n:
            up.sendall(data[n:])

        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        t = threading.Thread(target=pump, args=(up, c), daemon=True)
        t.start()
        pump(c, up)
        t.join(10)
        up.close()
        c.close()

    def _udp(self):
        while True:
            try:
                d, src = self.udp.recvfrom(65536)
            except OSError:
                return
            try:
                target, n = check_header(d, self.token)
            except ValueError as e:
                self.log.append("udp refused: %s" % e)
                continue
            self.log.append("udp crc ok %s:%d" % target)
            self.udp.sendto(d[n:], src)

    def close(self):
        self.tcp.close()
        self.udp.close()
