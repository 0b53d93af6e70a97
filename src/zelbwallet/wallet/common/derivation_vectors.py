#!/usr/bin/python3
# Independent Ethereum addresses and keys of the test mnemonic at
# m/44'/60'/0'/0/i: BIP-39 seed and BIP-32 by hashlib and hmac, secp256k1 in
# plain integers, Keccak-256 from python3-pycryptodome.
# coin_addres_test.cpp pastes the printed values.
import hashlib
import hmac
import os
import sys

from Cryptodome.Hash import keccak

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from secp256k1_ref import N, mul  # noqa: E402

H = 0x80000000


def compressed(pt):
    return bytes([2 + (pt[1] & 1)]) + pt[0].to_bytes(32, "big")


def child(k, c, i):
    data = b"\0" + k.to_bytes(32, "big") if i >= H else compressed(mul(k))
    I = hmac.new(c, data + i.to_bytes(4, "big"), hashlib.sha512).digest()
    return (int.from_bytes(I[:32], "big") + k) % N, I[32:]


def keccak256(b):
    return keccak.new(digest_bits=256, data=b).digest()


def eip55(a):
    h = keccak256(a.hex().encode()).hex()
    return "0x" + "".join(ch.upper() if int(h[i], 16) >= 8 else ch for i, ch in enumerate(a.hex()))


mnemonic = " ".join(["abandon"] * 11 + ["about"])
seed = hashlib.pbkdf2_hmac("sha512", mnemonic.encode(), b"mnemonic", 2048)
I = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
for index in (0, 5):
    k, c = int.from_bytes(I[:32], "big"), I[32:]
    for i in (44 + H, 60 + H, H, 0, index):
        k, c = child(k, c, i)
    pt = mul(k)
    addr = keccak256(pt[0].to_bytes(32, "big") + pt[1].to_bytes(32, "big"))[12:]
    print(index, eip55(addr), "0x" + k.to_bytes(32, "big").hex())
