"""A UDP relay between one client and a gateway on loopback, for tests that play the part of
someone on the path: it keeps the gateway's datagrams to the client, can send them again from
another source address, and can put a copy with a forged diversification nonce in front of the
gateway's first packet that carries one. Every loop is bounded by stop().
"""
import select
import socket
import threading

FLAG_NONCE = 0x04
FLAG_CID = 0x08
NONCE_LEN = 32


class Relay:
    def __init__(self, gateway, replay_source="127.0.0.2", forge_nonce=False):
        host, port = gateway.rsplit(":", 1)
        self.gateway = (host, int(port))
        self.down = self._bind("127.0.0.1")  # the client's side
        self.up = self._bind("127.0.0.1")  # towards the gateway
        self.replay = self._bind(replay_source)
        self.addr = "127.0.0.1:%d" % self.down.getsockname()[1]
        self.client = None
        self.forge_nonce = forge_nonce
        self.forged = 0
        self.to_client = []  # every gateway datagram, in order
        self.at_replay_source = 0  # datagrams the client sent to the replay source
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _bind(ip):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # A Python relay is slow: large buffers keep it from dropping bursts under load (the
        # single-path session recovers some tail losses only slowly).
        for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            s.setsockopt(socket.SOL_SOCKET, opt, 4 << 20)
        s.bind((ip, 0))
        return s

    def _run(self):
        socks = [self.down, self.up, self.replay]
        while not self._stop.is_set():
            ready, _, _ = select.select(socks, [], [], 0.1)
            for s in ready:
                data, src = s.recvfrom(2048)
                if s is self.down:
                    self.client = src
                    self.up.sendto(data, self.gateway)
                elif s is self.up and self.client:
                    with self._lock:
                        self.to_client.append(data)
                    self._to_client(data)
                elif s is self.replay:
                    self.at_replay_source += 1

    def _to_client(self, data):
        if self.forge_nonce and data[0] & FLAG_NONCE and data[0] & FLAG_CID:
            self.forge_nonce = False
            start = 9
            nonce = bytes(b ^ 0x5A for b in data[start:start + NONCE_LEN])
            self.down.sendto(data[:start] + nonce + data[start + NONCE_LEN:], self.client)
            self.forged += 1
        self.down.sendto(data, self.client)

    def replay_from_elsewhere(self, first, count):
        """Sends gateway datagrams first..first+count-1 to the client again, from the replay
        source; returns how many it sent."""
        with self._lock:
            picked = self.to_client[first:first + count]
        for d in picked:
            self.replay.sendto(d, self.client)
        return len(picked)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        for s in (self.down, self.up, self.replay):
            s.close()
