#!/usr/bin/python3
"""Builds a compressed certificate chain with Python's zlib, as an independent compressor.

Usage: compress_chain.py OUT DICTIONARY ENTRY...
  DICTIONARY  file with the common-substrings dictionary, or "-" for none
  ENTRY       c:CERT.der            a compressed entry
              s:HASHHEX:INDEX:CERT.der  a common-set entry (the certificate it names)
The preset dictionary is the common entries' certificates, last entry first, followed by the
common-substrings dictionary. All integers are little-endian.
"""
import struct
import sys
import zlib


def main():
    out_path, dict_path, specs = sys.argv[1], sys.argv[2], sys.argv[3:]
    common_dict = b"" if dict_path == "-" else open(dict_path, "rb").read()
    entries = []
    for spec in specs:
        parts = spec.split(":")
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
