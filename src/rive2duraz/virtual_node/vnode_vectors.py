#!/usr/bin/python3
"""Virtual ids and their Base58 texts, computed with hashlib independently of
the node's own code.

Vid = SHA3-256(index as 8 little-endian bytes || owner address) for index 1
and up; index 0 gives the owner address itself. Owners: A = SHA-256(SHA-256(
"owner-a")), B = bytes 00 01 .. 1f, and the 3-byte owner "abc" (ids check
for owners of any length). Also the wire bytes of a neighbour request."""
import hashlib
import struct

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(b):
    n = int.from_bytes(b, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + out


def vid(index, nid):
    if index == 0:
        return nid
    return hashlib.sha3_256(struct.pack("<Q", index) + nid).digest()


owners = {
    "A": hashlib.sha256(hashlib.sha256(b"owner-a").digest()).digest(),
    "B": bytes(range(32)),
    "abc": b"abc",
}
for name, nid in owners.items():
    print(f"owner {name} {nid.hex()}")
    for index in (0, 1, 2, 255, 256, 100000000):
        v = vid(index, nid)
        print(f"  index {index} vid {v.hex()} b58 {b58(v)}")


def field(no, data):
    return bytes([no << 3 | 2, len(data)]) + data


def varint(no, v):
    out = bytes([no << 3])
    while True:
        b = v & 0x7F
        v >>= 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out


# FindVnodeVO {Self = {A, 1, vid(1, A)}, Target = {} }: Target is written
# as 12 00.
a = owners["A"]
self_rec = field(1, a) + varint(2, 1) + field(3, vid(1, a))
print("findvnodevo", (field(1, self_rec) + field(2, b"")).hex())
