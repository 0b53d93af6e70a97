#!/usr/bin/python3
"""Node addresses, their Base58 texts and identity signatures, computed with
hashlib and PyNaCl (libsodium) independently of the node's own code.

Address = SHA-256(SHA-256(Ed25519 public key)); text = Base58 with the
Bitcoin alphabet, no checksum, one "1" per leading zero byte; the identity
signature is pure Ed25519 over V as 4 little-endian bytes followed by CPuk."""
import hashlib
import struct

import nacl.signing

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(b):
    n = int.from_bytes(b, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + out


def addr(puk):
    return hashlib.sha256(hashlib.sha256(puk).digest()).digest()


# (seed byte, V, CPuk byte): the seed and CPuk are 32 copies of the byte.
cases = [(0x01, 0x01020304, 0xAA), (0x02, 0, 0x00), (0x7F, 0xFFFFFFFF, 0x55)]
for seed_byte, v, cpuk_byte in cases:
    sk = nacl.signing.SigningKey(bytes([seed_byte]) * 32)
    puk = bytes(sk.verify_key)
    cpuk = bytes([cpuk_byte]) * 32
    msg = struct.pack("<I", v) + cpuk
    sig = sk.sign(msg).signature
    a = addr(puk)
    print(f"seed {seed_byte:02x} puk {puk.hex()}")
    print(f"  addr {a.hex()} b58 {b58(a)}")
    print(f"  V {v:#010x} signed {msg.hex()}")
    print(f"  sign {sig.hex()}")

# Base58 texts of fixed byte strings.
for label, b in [("zero32", bytes(32)), ("lead0", b"\0" + bytes(range(1, 32))), ("ff32", b"\xff" * 32)]:
    print(label, b58(b))
