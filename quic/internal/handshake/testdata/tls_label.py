#!/usr/bin/python3
"""Independent reference for the TLS 1.3 key expansion, on the cryptography package.

Each argument "HASH:SECRETHEX:LABEL:LENGTH" (HASH sha256 or sha384) prints the
HKDF-Expand-Label output with an empty context as hex, one line each.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def expand_label(h, secret, label, length):
    full = b"tls13 " + label.encode()
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(algorithm=h, length=length, info=info).derive(secret)


for arg in sys.argv[1:]:
    name, secret, label, length = arg.split(":")
    h = hashes.SHA256() if name == "sha256" else hashes.SHA384()
    print(expand_label(h, bytes.fromhex(secret), label, int(length)).hex())
