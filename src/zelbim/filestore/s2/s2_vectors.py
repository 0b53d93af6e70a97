#!/usr/bin/env python3
"""Independent S2 stream vectors for stream_test.cpp: chunks framed by hand
from the published format, their CRC-32C computed here bit by bit from the
Castagnoli polynomial. Each line: name, stream hex, and the decoded data as
a pattern repeated to a length.

Usage: s2_vectors.py > s2_vectors.inc
"""


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def masked(crc):
    return ((((crc >> 15) | (crc << 17)) & 0xFFFFFFFF) + 0xA282EAD8) & 0xFFFFFFFF


def chunk(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "little") + body


def data_chunk(kind, plain, payload):
    return chunk(kind, masked(crc32c(plain)).to_bytes(4, "little") + payload)


def cycle(pattern, n):
    return (pattern * (n // max(len(pattern), 1) + 1))[:n]


S2_ID = chunk(0xFF, b"S2sTwO")
SNAPPY_ID = chunk(0xFF, b"sNaPpY")

# 22 bytes: literal "abcd" (tag 0x0c = length-1 << 2), copy1 of 4 at offset 4
# (tag 0x01, offset byte 0x04), repeat of 6 (tag 0x09: length code 2, offset
# byte 0), repeat of 8 + 0 (tag 0x15: length code 5, then the byte 0x00).
REPEAT_SHORT = bytes.fromhex("16" "0c") + b"abcd" + bytes.fromhex("0104" "0900" "150000")

# 70374 bytes: varint e6 a5 04, literal "0123456789" (tag 0x24), copy2 of 64
# at offset 10 (tag 0xfe = 63 << 2 | 2, offset 0a 00), repeat of 260 + 0x0028
# = 300 (tag 0x19: code 6, offset byte 0, then 28 00), repeat of 65540 +
# 0x00116c = 70000 (tag 0x1d: code 7, offset byte 0, then 6c 11 00).
REPEAT_LONG = (bytes.fromhex("e6a504" "24") + b"0123456789" + bytes.fromhex("fe0a00" "19002800" "1d006c1100"))

assert crc32c(b"123456789") == 0xE3069283  # the published check value

CASES = [
    ("identifier only", S2_ID, b"", 0),
    ("uncompressed hello", S2_ID + data_chunk(0x01, b"hello", b"hello"), b"hello", 5),
    ("snappy identifier, literal block", SNAPPY_ID + data_chunk(0x00, b"hello", bytes.fromhex("0510") + b"hello"),
     b"hello", 5),
    ("padding, skippable, short repeats, second identifier, empty chunk",
     S2_ID + chunk(0xFE, b"\0\0\0") + chunk(0x80, b"skip") + chunk(0xFD, b"")
     + data_chunk(0x00, cycle(b"abcd", 22), REPEAT_SHORT) + SNAPPY_ID + data_chunk(0x01, b"", b""),
     b"abcd", 22),
    ("long repeats", S2_ID + data_chunk(0x00, cycle(b"0123456789", 70374), REPEAT_LONG), b"0123456789", 70374),
    ("two compressed chunks",
     S2_ID + data_chunk(0x00, cycle(b"abcd", 22), REPEAT_SHORT) + data_chunk(0x00, cycle(b"abcd", 22), REPEAT_SHORT),
     cycle(b"abcd", 22), 44),
]

for name, stream, pattern, n in CASES:
    print(f'{{"{name}", "{stream.hex()}", "{pattern.decode()}", {n}}},')
