#!/usr/bin/env python3
"""Independent vectors for the log store record tests: block keys from
SHA-256 and record bytes (checksum left out) from struct packing."""
import hashlib
import struct

def key(name, index):
    return struct.unpack('<4Q', hashlib.sha256(f"{name}-{index}".encode()).digest())

def record(seq, ts, subj, hdr, msg):
    rl = (34 + len(subj) + len(hdr) + len(msg)) if hdr else (30 + len(subj) + len(msg))
    word = rl | (0x80000000 if hdr else 0)
    out = struct.pack('<IQqH', word, seq, ts, len(subj)) + subj
    if hdr:
        out += struct.pack('<I', len(hdr)) + hdr
    return out + msg

for name, idx in (("db-global", 1), ("db-global", 2), ("", 0)):
    print(f'{{"{name}", {idx}, {{' + ", ".join(f"0x{w:016x}ull" for w in key(name, idx)) + "}},")

for args in ((1, 0, b"", b"", b""), (7, 1700000000000000000, b"hello", b"", b"x" * 100),
             (7, 1700000000000000000, b"hello", b"NATS/1.0\r\n", b"x" * 100)):
    r = record(*args)
    print(f'{{"{r.hex()}", {len(r) + 8}}},')
