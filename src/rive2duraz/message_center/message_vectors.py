#!/usr/bin/env python3
"""Independent vectors for message_test.cpp: the cache key layout and the
request and reply hashes, from a hand-written protobuf encoder and hashlib."""
import hashlib
import struct


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field_bytes(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def field_varint(num, v):
    return varint(num << 3) + varint(v) if v else b""


def built(part):
    return struct.pack(">H", len(part)) + part


def head():
    return (field_bytes(1, b"\x11" * 32) + field_bytes(4, b"\x22" * 32) +
            field_varint(7, 1) + field_bytes(12, b"m1"))


def whole(head_bytes, body_bytes):
    return field_bytes(1, head_bytes) + field_bytes(2, body_bytes)


# Cache key: generation 7, hash 00 01 ... 1f.
key = built(struct.pack(">Q", 3002)) + built(struct.pack(">Q", 7)) + built(bytes(range(32)))
print("cache key", key.hex())

print("empty record", whole(b"", b"").hex())

# Request: message id 706, created 1700000000, send counter 5, content "hi".
req_body = field_varint(1, 706) + field_varint(2, 1700000000) + field_varint(6, 5) + field_bytes(8, b"hi")
req_hash = hashlib.sha3_256(whole(head(), req_body)).digest()
print("request hash", req_hash.hex())

# Reply to it: same head, content "ok", replied at 1700000100, own counter 9.
rep_body = (field_varint(1, 706) + field_varint(2, 1700000000) + field_varint(3, 1700000100) +
            field_bytes(4, req_hash) + field_varint(6, 5) + field_varint(7, 9) + field_bytes(8, b"ok"))
print("reply hash", hashlib.sha3_256(whole(head(), rep_body)).hexdigest())
