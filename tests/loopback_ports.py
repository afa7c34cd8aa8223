"""Loopback ports the kernel handed out, for a program a test starts next. A listener that takes
UDP and TCP on one port needs a port free for both: a TCP-only pick whose UDP side another
program holds fails the start with "Address already in use".

As a command it prints one port per argument (tcp, udp or udp+tcp), all distinct:
    loopback_ports.py tcp udp+tcp
"""
import socket
import sys

HOST = "127.0.0.1"
TRIES = 100


def _bound(kind, host, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
    try:
        s.bind((host, port))
    except OSError:
        s.close()
        raise
    return s


def bound_udp_tcp(host=HOST):
    """(tcp, udp): two sockets bound to one port, kept open by the caller."""
    for _ in range(TRIES):
        udp = _bound("udp", host)
        try:
            return _bound("tcp", host, udp.getsockname()[1]), udp
        except OSError:
            udp.close()
    raise RuntimeError("no port on %s free for both UDP and TCP in %d tries" % (host, TRIES))


def _held(kind, host=HOST):
    if kind == "udp+tcp":
        return list(bound_udp_tcp(host))
    if kind in ("tcp", "udp"):
        return [_bound(kind, host)]
    raise ValueError("unknown port kind %r (tcp, udp or udp+tcp)" % kind)


def _port(kind):
    held = _held(kind)
    port = held[0].getsockname()[1]
    for s in held:
        s.close()
    return port


def free_port():
    return _port("tcp")


def free_udp_port():
    return _port("udp")


def free_udp_tcp_port():
    """A port free on 127.0.0.1 for UDP and TCP both, for a server that listens on both."""
    return _port("udp+tcp")


def free_ports(kinds):
    """One port per kind, all distinct: each is held until the last is picked."""
    held = []
    try:
        ports = []
        for kind in kinds:
            for _ in range(TRIES):
                got = _held(kind)
                held += got  # a repeat stays held, so the next pick differs
                port = got[0].getsockname()[1]
                if port not in ports:
                    break
            else:
                raise RuntimeError("no %s port apart from %s in %d tries" % (kind, ports, TRIES))
            ports.append(port)
        return ports
    finally:
        for s in held:
            s.close()


if __name__ == "__main__":
    try:
        print(*free_ports(sys.argv[1:] or ["tcp"]))
    except (ValueError, RuntimeError) as e:
        sys.exit("loopback_ports: %s" % e)
