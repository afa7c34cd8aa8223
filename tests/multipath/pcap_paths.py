"""Reads a pcap of client-to-gateway datagrams and prints, as JSON, how many datagrams each
path ID carried. The path ID is read from the public header as the wire defines it: a flags
byte, the 8-byte connection ID when flag 0x08 is set, the 4-byte version when flag 0x01 is set
(client side), then the path ID."""
import json
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        head = f.read(24)
        magic = struct.unpack("<I", head[:4])[0]
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        linktype = struct.unpack(endian + "I", head[20:24])[0]
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            _, _, incl, _ = struct.unpack(endian + "IIII", rec)
            yield linktype, f.read(incl)


def udp_payload(linktype, frame):
    if linktype == 1:  # Ethernet
        if len(frame) < 14 or frame[12:14] != b"\x08\x00":
            return None
        ip = frame[14:]
    elif linktype == 113:  # Linux cooked
        ip = frame[16:]
    else:
        ip = frame
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
        return None
    ihl = (ip[0] & 0x0F) * 4
    return ip[ihl + 8:]


def path_id(payload):
    if not payload:
        return None
    flags = payload[0]
    off = 1
    if flags & 0x08:
        off += 8
    if flags & 0x01:
        off += 4
    if flags & 0x02 or len(payload) <= off:  # public reset: no path ID
        return None
    return payload[off]


def main():
    counts = {}
    for linktype, frame in packets(sys.argv[1]):
        pid = path_id(udp_payload(linktype, frame))
        if pid is not None:
            counts[str(pid)] = counts.get(str(pid), 0) + 1
    print(json.dumps(counts))


if __name__ == "__main__":
    main()
