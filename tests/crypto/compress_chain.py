#!/usr/bin/python3
"""Builds a compressed certificate chain with Python's zlib, as an independent compressor.

Usage: compress_chain.py OUT DICTIONARY ENTRY...
  DICTIONARY  file with the common-substrings dictionary, or "-" for none
  ENTRY       c:CERT.der            a compressed entry
              s:HASHHEX:INDEX:CERT.der  a common-set entry (the certificate it names)
The preset dictionary is the common entries' certificates, last entry first, followed by the
common-substrings dictionary. All integers are little-endian.

Usage: compress_chain.py --expand IN DICTIONARY SET...
  SET         HASHHEX=CERT0.der,CERT1.der,...  a common set the chain may refer to
              HASHHEX=SET.pem                  the same, every certificate of a PEM file in order
              cached=CERT.der                  a certificate the receiver holds (FNV-1a-64 hash)
Prints each certificate of the chain in IN as hex, one per line.
"""
import re
import ssl
import struct
import sys
import zlib


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def read_set(files):
    if files.endswith(".pem"):
        text = open(files).read()
        blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)
        return [ssl.PEM_cert_to_DER_cert(b) for b in blocks]
    return [open(f, "rb").read() for f in files.split(",")]


def expand(in_path, dict_path, set_args):
    data = open(in_path, "rb").read()
    common_dict = b"" if dict_path == "-" else open(dict_path, "rb").read()
    sets = {}
    cached = {}
    for arg in set_args:
        h, files = arg.split("=")
        if h == "cached":
            cert = open(files, "rb").read()
            cached[fnv1a64(cert)] = cert
        else:
            sets[int(h, 16)] = read_set(files)
    pos = 0
    entries = []
    while pos < len(data) and data[pos] != 0:
        t = data[pos]
        pos += 1
        if t == 1:
            entries.append(None)
        elif t == 2:
            (h,) = struct.unpack_from("<Q", data, pos)
            pos += 8
            entries.append(cached[h])
        elif t == 3:
            h, i = struct.unpack_from("<QI", data, pos)
            pos += 12
            entries.append(sets[h][i])
        else:
            raise SystemExit("unexpected entry type %d" % t)
    pos += 1
    if any(e is None for e in entries):
        (total,) = struct.unpack_from("<I", data, pos)
        pos += 4
        zdict = b"".join(e for e in reversed(entries) if e is not None) + common_dict
        d = zlib.decompressobj(zdict=zdict) if zdict else zlib.decompressobj()
        raw = d.decompress(data[pos:])
        if len(raw) != total:
            raise SystemExit("length %d, announced %d" % (len(raw), total))
        off = 0
        for k, e in enumerate(entries):
            if e is None:
                (n,) = struct.unpack_from("<I", raw, off)
                entries[k] = raw[off + 4:off + 4 + n]
                off += 4 + n
    for e in entries:
        print(e.hex())


def main():
    if sys.argv[1] == "--expand":
        expand(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    out_path, dict_path, entry_args = sys.argv[1], sys.argv[2], sys.argv[3:]
    common_dict = b"" if dict_path == "-" else open(dict_path, "rb").read()
    entries = []
    for arg in entry_args:
        parts = arg.split(":")
        if parts[0] == "c":
            entries.append(("c", None, None, open(parts[1], "rb").read()))
        else:
            entries.append(("s", int(parts[1], 16), int(parts[2]), open(parts[3], "rb").read()))
    head = bytearray()
    body = bytearray()
    for kind, h, i, cert in entries:
        if kind == "c":
            head.append(1)
            body += struct.pack("<I", len(cert)) + cert
        else:
            head.append(3)
            head += struct.pack("<QI", h, i)
    head.append(0)
    if body:
        zdict = b"".join(cert for kind, _, _, cert in reversed(entries) if kind == "s")
        zdict += common_dict
        comp = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_DEFAULT_STRATEGY,
                                zdict=zdict) if zdict else zlib.compressobj(9)
        head += struct.pack("<I", len(body)) + comp.compress(bytes(body)) + comp.flush()
    open(out_path, "wb").write(bytes(head))


if __name__ == "__main__":
    main()
