#!/usr/bin/env python3
"""Independent vectors of the group secrets and group messages
(python3-cryptography, hashlib): a distribution entry made with a fixed
one-time key for a fixed member key, a kept secret under the previous
version's secret, a group-address-key message, the file key of a join
message and the raw SHA-256 of a renewal request."""
import base64
import hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw
iv = hashlib.sha256(b"zelb private and group content cipher IV 001").digest()[:16]


def pad(b):
    p = padding.PKCS7(128).padder()
    return p.update(b) + p.finalize()


def cbc(key, data, v=iv):
    e = Cipher(algorithms.AES(key), modes.CBC(v)).encryptor()
    return e.update(pad(data)) + e.finalize()


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


one_time = bytes(range(1, 33))
member = bytes(range(101, 133))
shared = X25519PrivateKey.from_private_bytes(one_time).exchange(
    X25519PrivateKey.from_private_bytes(member).public_key())
secret = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"  # 32 Base64-alphabet characters
print("member private", member.hex())
print("member public", pub(member).hex())
print("one-time public", pub(one_time).hex())
print("update_gs", cbc(shared, secret).hex())

v3 = b"djNzZWNyZXRfdGhyZWVfMzJfYnl0ZXNf"
v4 = b"djRzZWNyZXRfZm91cl8zMl9ieXRlc19f"
kiv = bytes(range(200, 216))
print("keep_gs", base64.b64encode(kiv + cbc(v3, v4, kiv)).decode())

group = bytes(range(32))
print("group-address content", cbc(group, b"CAESAjUw").hex())

print("file key", hashlib.sha3_256(b"Qmfilehash").hexdigest())
print("oPwdHash", hashlib.sha256(v3).hexdigest())
