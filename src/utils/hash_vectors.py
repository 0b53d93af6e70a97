#!/usr/bin/python3
# Independent vectors for hash_test.cpp from Python's hashlib.
# Run: /usr/bin/python3 hash_vectors.py
import hashlib

cases = [
    ("empty", b""),
    ("abc", b"abc"),
    ("200 bytes of 0xa3", b"\xa3" * 200),
    ("1 MiB of i % 251", bytes(i % 251 for i in range(1 << 20))),
]
for label, data in cases:
    print(f"{label}: {hashlib.sha3_256(data).hexdigest()}")
