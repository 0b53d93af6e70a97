#!/usr/bin/env python3
"""Independent vectors for the full-state file tests: the bytes of "index.db"
before the last block's checksum and the file checksum, built with plain
varints, zigzag and struct packing.

The store: block 1 holds sequences 1, 2, 5 to 10 (3 and 4 deleted), block 2
holds 11 and 12; each record's time is its sequence times 1,000 ns. Subject
"log.data" with payload "payload" everywhere (45-byte records) except 12,
"x.y" (40 bytes)."""
import struct


def uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def varint(v):
    return uvarint((v << 1) if v >= 0 else ((-v << 1) - 1))


def seqset(members):
    # One node: every member below 2,048.
    words = [0] * 32
    for m in members:
        words[m // 64] |= 1 << (m % 64)
    return struct.pack('<BBII', 22, 2, 1, len(members)) + struct.pack('<Q', 0) + struct.pack('<32Q', *words) + \
        struct.pack('<H', 1)


def full_state(version):
    base = 1000
    out = bytes([11, version])
    out += uvarint(10) + uvarint(8 * 45 + 45 + 40) + uvarint(1) + varint(base) + uvarint(12) + varint(12000)
    out += uvarint(2)
    # In the subject tree's walk order.
    out += uvarint(3) + b"x.y" + uvarint(1) + uvarint(2)
    out += uvarint(8) + b"log.data" + uvarint(9) + uvarint(1) + uvarint(2)
    out += uvarint(2)
    blocks = [(1, 8 * 45, 1, 1000, 10, 10000, [3, 4]), (2, 85, 11, 11000, 12, 12000, [])]
    for index, nbytes, first, fts, last, lts, deleted in blocks:
        out += uvarint(index) + uvarint(nbytes) + uvarint(first) + varint(fts - base) + uvarint(last) + \
            varint(lts - base) + uvarint(len(deleted))
        if version >= 2:
            out += uvarint(0)
        if deleted:
            out += seqset(deleted)
    out += uvarint(2)
    return out


for v in (2, 1):
    print(f'"{full_state(v).hex()}"')
