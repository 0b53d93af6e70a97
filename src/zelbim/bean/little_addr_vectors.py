#!/usr/bin/env python3
"""Independent vectors for the conversation address of two users: Base58
(Bitcoin alphabet) of each raw address, the wrapping x65599 hash of each text,
"%s_%s" with the larger magnitude first, then SHA-256 of SHA-256."""
import hashlib

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
MASK = (1 << 64) - 1


def b58(b: bytes) -> str:
    n = int.from_bytes(b, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + out


def mag(text: str) -> int:
    h = 0
    for c in text:  # Base58 texts are ASCII
        h = (h * 65599 + ord(c)) & MASK
    return h if h < (1 << 63) else (1 << 64) - h  # |h| (no text here hashes to -2**63)


def little(a: bytes, b: bytes) -> bytes:
    A, B = b58(a), b58(b)
    text = f"{B}_{A}" if mag(B) > mag(A) else f"{A}_{B}"
    return hashlib.sha256(hashlib.sha256(text.encode()).digest()).digest()


a, b = bytes([1]) * 32, bytes([2]) * 32
print("a", b58(a), mag(b58(a)))
print("b", b58(b), mag(b58(b)))
print("little", little(a, b).hex(), little(b, a).hex())
