#!/usr/bin/python3
"""Independent reference for the packet-protection tests, built on the cryptography package.

Reads one request per line from stdin and writes one answer per line. Fields are hex; "-" is
an empty field. Requests:
  gcm-seal KEY NONCE AD PLAINTEXT   -> ciphertext followed by the 16-byte tag
  gcm-open KEY NONCE AD CIPHERTEXT  -> plaintext, or FAIL
  hkdf IKM SALT INFO LENGTH         -> output keying material
  x25519-pub SECRET                 -> public value
  x25519 SECRET PEER                -> shared secret, or FAIL
"""
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def answer(fields):
    op = fields[0]
    if op == "gcm-seal":
        key, nonce, ad, pt = map(unhex, fields[1:5])
        return AESGCM(key).encrypt(nonce, pt, ad or None).hex()
    if op == "gcm-open":
        key, nonce, ad, ct = map(unhex, fields[1:5])
        try:
            return AESGCM(key).decrypt(nonce, ct, ad or None).hex() or "-"
        except InvalidTag:
            return "FAIL"
    if op == "hkdf":
        ikm, salt, info = map(unhex, fields[1:4])
        length = int(fields[4])
        return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None,
                    info=info).derive(ikm).hex()
    if op == "x25519-pub":
        k = X25519PrivateKey.from_private_bytes(unhex(fields[1]))
        return k.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw).hex()
    if op == "x25519":
        k = X25519PrivateKey.from_private_bytes(unhex(fields[1]))
        try:
            return k.exchange(X25519PublicKey.from_public_bytes(unhex(fields[2]))).hex()
        except ValueError:
            return "FAIL"
    return "ERROR unknown request " + op


def main():
    for line in sys.stdin:
        fields = line.split()
        if fields:
            print(answer(fields))


if __name__ == "__main__":
    main()
