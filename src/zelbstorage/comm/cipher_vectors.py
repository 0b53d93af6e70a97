#!/usr/bin/python3
"""Values for cipher_test.cpp from hashlib and python3-cryptography,
independent of the client's code: the chunk cipher under a test vector text,
an encrypted password, MurmurHash64A (the published algorithm, written out
here) of inputs of 0 to 17 bytes, the unique key of "abc", and Ed25519
signatures checked against RFC 8032's test vectors 1 to 3."""
import hashlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

IV_TEXT = b"T3stVect0rTextForTheChunkCipherOnly0123456789"[:44]
assert len(IV_TEXT) == 44 and IV_TEXT.isalnum()
IV = hashlib.sha256(IV_TEXT).digest()[:16]


def encrypt(key, text):
    p = padding.PKCS7(128).padder()
    data = p.update(text) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.CBC(IV)).encryptor()
    return e.update(data) + e.finalize()


def murmur64a(key, seed):
    m, r, mask = 0xC6A4A7935BD1E995, 47, (1 << 64) - 1
    h = (seed ^ (len(key) * m)) & mask
    n = len(key) // 8
    for i in range(n):
        k = int.from_bytes(key[8 * i:8 * i + 8], "little")
        k = (k * m) & mask
        k ^= k >> r
        k = (k * m) & mask
        h ^= k
        h = (h * m) & mask
    tail = key[8 * n:]
    if tail:
        for i, b in enumerate(tail):
            h ^= b << (8 * i)
        h = (h * m) & mask
    h ^= h >> r
    h = (h * m) & mask
    h ^= h >> r
    return h


def unique_key(*texts):
    return murmur64a(hashlib.sha3_256("".join(texts).encode()).digest(), 305419896)


print("iv text", IV_TEXT.decode())
key = hashlib.sha1(b"chunk key source").digest()[:16]
print("key", key.hex())
for text in [b"", bytes(range(16)), b"The quick brown fox jumps over the lazy dog"]:
    print("encrypt", text.hex(), encrypt(key, text).hex())

chunk_key = hashlib.sha1(b"file content").digest()[:16]
secret = b"owner secret A"
pwd = encrypt(hashlib.sha1(secret).digest()[:16], chunk_key) + chunk_key[-4:]
assert len(pwd) == 36
print("chunk key", chunk_key.hex(), "password", pwd.hex())

for n in range(18):
    data = bytes((i * 37 + 11) & 0xFF for i in range(n))
    print("murmur", n, murmur64a(data, 305419896), murmur64a(data, 0))

assert unique_key("abc") == 14319927365455384197 == unique_key("a", "bc")
print("unique abc", unique_key("abc"))

rfc8032 = [
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"),
    ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"),
]
for seed, msg, sig in rfc8032:
    k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))
    assert k.sign(bytes.fromhex(msg)).hex() == sig
    pub = k.public_key().public_bytes_raw()
    Ed25519PublicKey.from_public_bytes(pub).verify(bytes.fromhex(sig), bytes.fromhex(msg))
    print("ed25519", seed, pub.hex(), msg, sig)
