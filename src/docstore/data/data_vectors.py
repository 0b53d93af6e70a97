#!/usr/bin/python3
# Expected bytes and buckets for data_test.cpp, worked out from the rules
# independently of our code: zigzag varints (the protocol-buffers sint64
# encoding) and the smearing of keys onto home buckets in wrapping signed
# 64-bit arithmetic with arithmetic right shifts.
M = 1 << 64

def s64(x):
    x %= M
    return x - M if x >= 1 << 63 else x

def zigzag_varint(n):
    u = ((n << 1) ^ (n >> 63)) % M
    out = bytearray()
    while u >= 0x80:
        out.append((u & 0x7F) | 0x80)
        u >>= 7
    out.append(u)
    return out.hex()

for n in [0, -1, 1, 63, -64, 64, 20, 40, 300, -(1 << 63), (1 << 63) - 1]:
    print('{%dLL, "%s"},' % (n, zigzag_varint(n)) if n != -(1 << 63) else '{INT64_MIN, "%s"},' % zigzag_varint(n))

def hash_key(key, bits):
    k = s64(key ^ (key >> 4))
    k = s64((k ^ 0xDEADBEEF) + s64(k << 5))
    k = s64(k ^ (k >> 11))
    return k & ((1 << bits) - 1)

for key, bits in [(0, 16), (1, 16), (-1, 16), (12345678901234, 16), (-(1 << 63), 16), ((1 << 63) - 1, 16), (42, 4), (7, 2)]:
    print("{%dLL, %d, %d}," % (key, bits, hash_key(key, bits)) if key != -(1 << 63) else "{INT64_MIN, %d, %d}," % (bits, hash_key(key, bits)))
