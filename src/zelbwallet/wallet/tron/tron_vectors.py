#!/usr/bin/python3
# Independent TRON transaction bytes: the records written out by hand field
# by field, SHA-256 from hashlib, secp256k1 in plain integers with RFC 6979
# nonces and low S, Keccak-256 from python3-pycryptodome, Base58Check by
# hand. tron_test.cpp pastes the printed values.
import hashlib
import hmac

from Cryptodome.Hash import keccak

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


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


def keccak256(b):
    return keccak.new(digest_bits=256, data=b).digest()


def rfc6979_k(key, h):
    x = key.to_bytes(32, "big")
    h1 = (int.from_bytes(h, "big") % N).to_bytes(32, "big")
    V, K = b"\x01" * 32, b"\x00" * 32
    K = hmac.new(K, V + b"\x00" + x + h1, hashlib.sha256).digest()
    V = hmac.new(K, V, hashlib.sha256).digest()
    K = hmac.new(K, V + b"\x01" + x + h1, hashlib.sha256).digest()
    V = hmac.new(K, V, hashlib.sha256).digest()
    while True:
        V = hmac.new(K, V, hashlib.sha256).digest()
        k = int.from_bytes(V, "big")
        if 1 <= k < N:
            return k
        K = hmac.new(K, V + b"\x00", hashlib.sha256).digest()
        V = hmac.new(K, V, hashlib.sha256).digest()


def sign(key, h):
    k = rfc6979_k(key, h)
    R = mul(k)
    r = R[0] % N
    s = pow(k, -1, N) * (int.from_bytes(h, "big") + r * key) % N
    rec = R[1] & 1
    if s > N // 2:
        s, rec = N - s, rec ^ 1
    return rec, r, s


def recover(h, rec, r, s):
    x = r
    y2 = (x * x * x + 7) % P
    y = pow(y2, (P + 1) // 4, P)
    if y & 1 != rec:
        y = P - y
    e = int.from_bytes(h, "big")
    rinv = pow(r, -1, N)
    Q = add(mul(s * rinv % N, (x, y)), mul((-e * rinv) % N, G))
    return Q



def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def f_int(num, v):  # int64 / int32 / bool: varint, two's complement for negatives
    return b"" if v == 0 else varint(num << 3) + varint(v % (1 << 64))


def f_bytes(num, b):
    return b"" if not b else varint((num << 3) | 2) + varint(len(b)) + b


def f_msg(num, b):
    return varint((num << 3) | 2) + varint(len(b)) + b


def b58check(payload):
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    n = int.from_bytes(data, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + s


def main():
    key = int("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", 16)
    pub = mul(key)
    owner = b"\x41" + keccak.new(digest_bits=256, data=pub[0].to_bytes(32, "big") + pub[1].to_bytes(32, "big")).digest()[12:]
    usdt = b"\x41" + bytes.fromhex("a614f803b6fd780986a42c78ec9c7f77e6ded13c")
    assert b58check(usdt) == "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"
    to = b"\x41" + bytes.fromhex("35" * 20)
    data = bytes.fromhex("a9059cbb") + b"\x00" * 12 + to[1:] + (1500000).to_bytes(32, "big")
    trigger = f_bytes(1, owner) + f_bytes(2, usdt) + f_bytes(4, data)
    contract = f_int(1, 31) + f_msg(2, f_bytes(1, b"type.googleapis.com/protocol.TriggerSmartContract") + f_bytes(2, trigger))
    raw = (f_bytes(1, bytes.fromhex("8c3a")) + f_bytes(4, bytes.fromhex("1122334455667788")) + f_int(8, 1700000060000) +
           f_msg(11, contract) + f_int(14, 1700000000000) + f_int(18, 30000000))
    txid = hashlib.sha256(raw).digest()
    rec, r, s = sign(key, txid)
    sig = r.to_bytes(32, "big") + s.to_bytes(32, "big") + bytes([rec])
    assert recover(txid, rec, r, s) == pub
    signed = f_msg(1, raw) + f_bytes(2, sig)
    print("owner", owner.hex(), b58check(owner))
    print("to", b58check(to))
    print("raw", raw.hex())
    print("txid", txid.hex())
    print("signed", signed.hex())


main()
