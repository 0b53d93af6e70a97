#!/usr/bin/python3
"""Addresses of new contracts under the prefix "IM", built from the chain's
address layout (prefix, 20-byte hash, 4 check bytes of double SHA-256, the
prefix length) with hashlib and pycryptodome's Keccak-256 and RIPEMD-160.
Printed as name and hex; the host store's tests hold the same values."""
import hashlib

from Cryptodome.Hash import RIPEMD160, keccak


def k(b):
    h = keccak.new(digest_bits=256)
    h.update(b)
    return h.digest()


def sha(b):
    return hashlib.sha256(b).digest()


def rip(b):
    h = RIPEMD160.new()
    h.update(b)
    return h.digest()


def coin(pre, h20):
    return pre + h20 + sha(sha(pre + h20))[:4] + bytes([len(pre)])


def short_build(pre, data):
    return coin(pre, rip(sha(data)))


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


PRE = b"IM"
creator = coin(PRE, b"\x11" * 20)
print("creator", creator.hex())
print("create_nonce1", short_build(PRE, creator + minimal(1)).hex())
print("create_nonce2", short_build(PRE, creator + minimal(2)).hex())
empty = k(b"")
print("create2_salt0", coin(PRE, k(b"\xff" + b"\x11" * 20 + empty)[12:]).hex())
print("create2_salt258", coin(PRE, k(b"\xff" + b"\x11" * 20 + minimal(258) + empty)[12:]).hex())
print("create2_short", coin(PRE, k(b"\xff" + b"\x00" * 20 + empty)[12:]).hex())
tx = b"\xab" * 4
print("fixed_nosalt", short_build(PRE, creator + tx).hex())
print("fixed_salt5", short_build(PRE, creator + tx + minimal(5)).hex())
