#!/usr/bin/python3
"""HMAC-SHA-256 and HKDF-SHA-256 values for crypto_test.cpp, from Python's
hmac module and python3-cryptography's HKDF, independent of the node's code.

The first three HKDF rows are the test cases 1 to 3 of RFC 5869 (appendix
A), the HMAC rows test cases 1, 2 and 6 of RFC 4231; the script checks the
published outputs. Then the edges: an empty key, an empty salt, the longest
output (255 blocks) and an output of one byte."""
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=info).derive(ikm)


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


rfc5869 = [
    (bytes([0x0b] * 22), bytes(range(0x0d)), bytes(range(0xf0, 0xfa)), 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"),
    (bytes(range(0x50)), bytes(range(0x60, 0xb0)), bytes(range(0xb0, 0x100)), 82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
     "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"),
    (bytes([0x0b] * 22), b"", b"", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"),
]
for ikm, salt, info, length, want in rfc5869:
    got = hkdf(ikm, salt, info, length).hex()
    assert got == want, got
    print(f"hkdf ikm {ikm.hex()} salt {salt.hex()} info {info.hex()} L {length}\n  {got}")

rfc4231 = [
    (bytes([0x0b] * 20), b"Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
    (b"Jefe", b"what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    (bytes([0xaa] * 131), b"Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"),
]
for key, data, want in rfc4231:
    got = mac(key, data).hex()
    assert got == want, got
    print(f"hmac key {key.hex()[:16]}.. data {data!r}\n  {got}")

print("hmac empty key, empty data", mac(b"", b"").hex())
print("hkdf ikm 'seed' empty salt 'info' L 1", hkdf(b"seed", b"", b"info", 1).hex())
print("hkdf ikm 'seed' salt = 32 zero bytes 'info' L 1", hkdf(b"seed", bytes(32), b"info", 1).hex())
longest = hkdf(b"seed", b"salt", b"", 255 * 32)
print("hkdf ikm 'seed' salt 'salt' L 8160: sha256 of the output", hashlib.sha256(longest).hexdigest())
