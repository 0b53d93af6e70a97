#!/usr/bin/python3
# Short-form chain addresses computed from first principles for
# address_coin_test.cpp: pre, RIPEMD-160(SHA-256(key)), the first 4 bytes of
# SHA-256(SHA-256(pre + hash)), one byte holding len(pre).
import hashlib


def sha256(b):
    return hashlib.sha256(b).digest()


def short_addr(pre, pub):
    h = hashlib.new("ripemd160", sha256(pub)).digest()
    return pre + h + sha256(sha256(pre + h))[:4] + bytes([len(pre)])


for pre, pub in [(b"QZB", bytes(range(32))), (b"", bytes(32)), (b"TEST", b"\xff" * 32)]:
    print(pre.decode() or "(empty)", pub.hex(), short_addr(pre, pub).hex())
