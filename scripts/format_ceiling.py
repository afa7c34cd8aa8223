#!/usr/bin/env python3
"""The most application data a stream transfer of ours can carry over tbf-shaped veth links,
as a fraction of the link rate: what our packet format leaves of each link byte.

Every full data packet is 1350 bytes of UDP payload; tbf on a veth counts the 28 bytes of IPv4
and UDP and the 14-byte Ethernet header besides. Inside: the public header (flags, the 8-byte
connection ID, the path ID, a packet number of 2 bytes up to 0xffff and 4 beyond), the 12-byte
AES-GCM tag, and one STREAM frame (type, 1-byte stream ID, an offset of 0-4 bytes by its value,
the 2-byte data length). The packets are dealt to the links in proportion to their rates, each
link with its own packet numbers, offsets rising through the transfer.

ACK packets travel against the data, so in a download they cost no data capacity. When both
directions carry data (echo), each direction also carries the other's ACKs: --ack-bytes gives
their link bytes per data packet (measured from a download's reverse counters) and the echo
ceiling charges them to every data packet.

  format_ceiling.py BYTES RATE... [--ack-bytes B] [--link-headers N]   (RATE in any unit)
--link-headers is 0 for linkem, whose token bucket counts the UDP payload alone.
Prints one JSON line: ceiling, echo_ceiling (with --ack-bytes), payload per packet, link bytes.
"""
import argparse
import json

UDP_PAYLOAD = 1350
LINK_HEADERS = 20 + 8 + 14  # IPv4, UDP, Ethernet as tbf counts it on a veth; linkem counts none
TAG = 12
HEADER_FIXED = 1 + 8 + 1  # flags, connection ID, path ID
STREAM_FIXED = 1 + 1 + 2  # type, stream ID, data length


def packet_number_len(pn):
    return 2 if pn <= 0xFFFF else 4


def offset_len(off):
    if off == 0:
        return 0
    for n, top in ((2, 0xFFFF), (3, 0xFFFFFF), (4, 0xFFFFFFFF)):
        if off <= top:
            return n
    return 8


def ceiling(total, rates, link_headers=LINK_HEADERS):
    """Walks the transfer packet by packet; returns (data bytes, link bytes, packets)."""
    sent = [0.0] * len(rates)
    pns = [0] * len(rates)
    off = data = link = packets = 0
    while off < total:
        i = min(range(len(rates)), key=lambda k: sent[k] / rates[k])
        pns[i] += 1
        room = UDP_PAYLOAD - HEADER_FIXED - packet_number_len(pns[i]) - TAG
        room -= STREAM_FIXED + offset_len(off)
        n = min(room, total - off)
        off += n
        if n == room:  # the short last packet says nothing about the format
            data += n
            link += UDP_PAYLOAD + link_headers
            packets += 1
        sent[i] += UDP_PAYLOAD + link_headers
    return data, link, packets


def size(text):
    """A byte count as the tools take it: digits with an optional KiB, MiB or GiB."""
    for suffix, unit in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10), ("", 1)):
        if text.endswith(suffix) and text[: len(text) - len(suffix)].isdigit():
            return int(text[: len(text) - len(suffix)]) * unit
    raise argparse.ArgumentTypeError(f"not a byte count: {text!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bytes", type=size)
    ap.add_argument("rates", type=float, nargs="+")
    ap.add_argument("--ack-bytes", type=float, default=None)
    ap.add_argument("--link-headers", type=int, default=LINK_HEADERS)
    a = ap.parse_args()
    if a.bytes <= 0 or any(r <= 0 for r in a.rates):
        ap.error("bytes and rates must be above 0")
    data, link, packets = ceiling(a.bytes, a.rates, a.link_headers)
    if packets == 0:
        ap.error("the transfer is shorter than one full packet")
    out = {
        "ceiling": data / link,
        "payload_per_packet": data / packets,
        "link_bytes_per_packet": link / packets,
    }
    if a.ack_bytes is not None:
        out["echo_ceiling"] = data / (link + a.ack_bytes * packets)
        out["ack_bytes_per_packet"] = a.ack_bytes
    print(json.dumps(out))


if __name__ == "__main__":
    main()
