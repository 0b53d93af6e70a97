#!/usr/bin/python3
# Independent vectors for leveldb_key_test.cpp: the key layouts written out
# byte by byte. Run: /usr/bin/python3 leveldb_key_vectors.py
import struct


def b(x: bytes) -> bytes:
    assert 1 <= len(x) <= 65535
    return struct.pack(">H", len(x)) + x


def pos(p: int) -> bytes:
    return struct.pack(">Q", p)


name, member, outer, inner = b"abc", b"k1", b"out", b"in"
cases = [
    ("plain", b(b"abc")),
    ("map", b(name) + b"\x02" + b(member)),
    ("map_prefix", b(name) + b"\x02"),
    ("list_counter", b(name) + b"\x01"),
    ("list_element", b(name) + b"\x03" + pos(0x0102030405060708)),
    ("list_prefix", b(name) + b"\x03"),
    ("map_in_list_counter", b(name) + b"\x01" + b(member)),
    ("map_in_list_element", b(name) + b"\x03" + b(member) + pos(1)),
    ("map_in_list_prefix", b(name) + b"\x03" + b(member)),
    ("map_in_map", b(name) + b(outer) + b(inner)),
    ("map_in_map_prefix", b(name) + b(outer)),
]
for label, key in cases:
    print(f'{{"{label}", "{key.hex()}"}},')
