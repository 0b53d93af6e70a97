#!/usr/bin/python3
# Independent Ethereum addresses and keys of the test mnemonic at
# m/44'/60'/0'/0/i: BIP-39 seed and BIP-32 by hashlib and hmac, secp256k1 in
# plain integers, Keccak-256 from python3-pycryptodome.
# coin_addres_test.cpp pastes the printed values.
import hashlib
import hmac

from Cryptodome.Hash import keccak

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
H = 0x80000000


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def mul(k, pt=G):
    r = None
    while k:
        if k & 1:
            r = add(r, pt)
        pt = add(pt, pt)
        k >>= 1
    return r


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
