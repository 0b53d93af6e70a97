#!/usr/bin/python3
"""Values for reed_solomon_test.cpp and upload_test.cpp, independent of the
client's code: the field GF(2^8) under x^8+x^4+x^3+x^2+1 from its
definition (shift and reduce), the generator G = V . inv(top of V) with
V[r][c] = r^c, the parity of the test files (SHAKE-128 of a name, so both
sides make the same bytes), the SHA3-256 of the first and last 64 KiB of
each parity shard, and the shard and file hashes of the 10485761-byte file
with and without the chunk cipher (the vector text of cipher_vectors.py)."""
import functools
import hashlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

POLY = 0x11D
STRIPE = 65536
MIB10 = 10485760


def mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= POLY
    return r


MUL = [bytes(mul(c, x) for x in range(256)) for c in range(256)]


def power(a, n):
    r = 1
    for _ in range(n):
        r = mul(r, a)
    return r


def inverse(m):
    n = len(m)
    a = [row[:] + [int(i == j) for j in range(n)] for i, row in enumerate(m)]
    for c in range(n):
        p = next(r for r in range(c, n) if a[r][c])
        a[c], a[p] = a[p], a[c]
        iv = next(x for x in range(1, 256) if mul(a[c][c], x) == 1)
        a[c] = [mul(x, iv) for x in a[c]]
        for r in range(n):
            if r != c and a[r][c]:
                f = a[r][c]
                a[r] = [x ^ mul(f, y) for x, y in zip(a[r], a[c])]
    return [row[n:] for row in a]


def parity_rows(d, p):
    v = [[power(r, c) for c in range(d)] for r in range(d + p)]
    ti = inverse(v[:d])
    return [[functools.reduce(lambda x, y: x ^ y, (mul(v[r][k], ti[k][c]) for k in range(d)), 0)
             for c in range(d)] for r in range(d, d + p)]


def combine(row, shards):
    acc = 0
    for c, s in zip(row, shards):
        if c:
            acc ^= int.from_bytes(s.translate(MUL[c]), "little")
    return acc.to_bytes(len(shards[0]), "little")


def content(size):
    return hashlib.shake_128(b"h67 test file %d" % size).digest(size)


def split(data, d):
    sz = -(-len(data) // d)
    return [data[i * sz:(i + 1) * sz].ljust(sz, b"\0") for i in range(d)]


def sha3(b):
    return hashlib.sha3_256(b).digest()


ALPHABET = b"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(b):
    n = int.from_bytes(b, "big")
    out = b""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r:r + 1] + out
    return (b"1" * (len(b) - len(b.lstrip(b"\0"))) + out).decode()


IV = hashlib.sha256(b"T3stVect0rTextForTheChunkCipherOnly012345678").digest()[:16]


def encrypt(key, text):
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key), modes.CBC(IV)).encryptor()
    return e.update(p.update(text) + p.finalize()) + e.finalize()


def edges(shard):
    return sha3(shard[:STRIPE]).hex(), sha3(shard[-STRIPE:]).hex()


print("pinned rows")
for d, p in [(2, 1), (3, 2), (4, 2)]:
    print(d, p, [bytes(r).hex() for r in parity_rows(d, p)])

print("parity edges of real files: size, shard, first, last")
for size, d, p in [(10485761, 2, 1), (31457280, 3, 2)]:
    shards = split(content(size), d)
    for i, row in enumerate(parity_rows(d, p)):
        print(size, d + i, *edges(combine(row, shards)))

print("10485761 bytes: shard hashes and file hash, plain then keyed")
data = content(10485761)
shards = split(data, 2)
shards.append(combine(parity_rows(2, 1)[0], shards))
hashes = [sha3(s) for s in shards]
print([b58(h) for h in hashes], b58(sha3(b"".join(hashes))))
key = hashlib.sha1(data[MIB10:]).digest()[:16]
stored = [encrypt(key, s) for s in shards]
hashes = [sha3(s) for s in stored]
print(key.hex(), [len(s) for s in stored], [b58(h) for h in hashes], b58(sha3(b"".join(hashes))))

print("sparse 154 + 102: each data shard has 64 KiB at its start and end")
rows = parity_rows(154, 102)
print("sha3 of the parity rows", sha3(b"".join(bytes(r) for r in rows)).hex())
first = [hashlib.shake_128(b"h67 sparse head %d" % i).digest(STRIPE) for i in range(154)]
last = [hashlib.shake_128(b"h67 sparse tail %d" % i).digest(STRIPE) for i in range(154)]
h = hashlib.sha3_256()
for row in rows:
    h.update(combine(row, first))
    h.update(combine(row, last))
print("sha3 of every parity shard's first then last 64 KiB, in order", h.hexdigest())
