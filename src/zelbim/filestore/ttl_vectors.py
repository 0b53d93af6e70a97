#!/usr/bin/env python3
"""Independent vectors for "thw.db": a 17-byte header (version 1, entry
count, high sequence, little-endian) and per entry a zigzag varint expiry
and a varint sequence, in the order of the wheel's positions."""
import struct

def uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7f) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)

def zigzag(v):
    return 2 * v if v >= 0 else -2 * v - 1

def position(expires):
    return int(expires / 10**9) & 4095 if expires >= 0 else (-((-expires) // 10**9)) & 4095

def thw(high, entries):
    entries = sorted(entries, key=lambda e: position(e[0]))
    assert len({position(e[0]) for e in entries}) == len(entries)
    out = struct.pack('<BQQ', 1, len(entries), high)
    for exp, seq in entries:
        out += uvarint(zigzag(exp)) + uvarint(seq)
    return out

cases = [
    (0, []),
    (42, [(5_000_000_000, 300)]),
    (2**64 - 1, [(1_700_000_000_000_000_000, 7), (-1, 1), (5_000_000_000, 300),
                 (2**62, 2**64 - 1), (-(2**63), 2)]),
]
for high, entries in cases:
    ents = ", ".join(f"{{{e}ll, {s}ull}}" if e != -(2**63) else f"{{INT64_MIN, {s}ull}}" for e, s in entries)
    print(f'{{{high}ull, {{{ents}}}, "{thw(high, entries).hex()}"}},')
