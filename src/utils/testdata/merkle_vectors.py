#!/usr/bin/python3
"""Independent merkle-root vectors for merkle_test.cpp.

Run with /usr/bin/python3; paste the printed lines into the test table.
"""
import hashlib
import struct


def h(b: bytes) -> bytes:
    return hashlib.sha3_256(b).digest()


def le64(n: int) -> bytes:
    return struct.pack("<Q", n)


def root(items):
    if not items:
        return b""
    if len(items) == 1:
        return h(le64(1) + items[0] + items[0])
    level, x = 0, list(items)
    while True:
        nxt = [h(le64(level) + x[2 * i] + x[2 * i + 1]) for i in range(len(x) // 2)]
        if len(x) % 2 == 1:
            nxt.append(h(le64(level) + x[0] + x[-1]))
        level += 1
        x = nxt
        if len(x) == 1:
            return le64(level) + x[0]


CASES = [
    [],
    [b""],
    [b"a"],
    [b"a", b"b"],
    [b"a", b"b", b"c"],
    [b"a", b"b", b"c", b"d", b"e"],
    # Items of unequal lengths, as transaction ids of mixed formats would be.
    [b"", b"xyz", bytes(range(40))],
]

for items in CASES:
    print(f"{[i.hex() for i in items]} -> \"{root(items).hex()}\"")
