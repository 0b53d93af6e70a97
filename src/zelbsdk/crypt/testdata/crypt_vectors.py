#!/usr/bin/env python3
"""Independent vectors of the content cipher (python3-cryptography): the IV
from the default IV text, AES-256-CBC with PKCS#7 of a 16-byte text, raw
blocks with chosen final bytes for the padding checks, and X25519 with a
zero-filled short private key."""
import hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives import serialization

iv = hashlib.sha256(b"zelb private and group content cipher IV 001").digest()[:16]
key = bytes(range(32))
print("iv", iv.hex())


def enc_raw(blocks, k=key):
    e = Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor()
    return e.update(blocks) + e.finalize()


def enc(plain, k=key):
    p = padding.PKCS7(128).padder()
    return enc_raw(p.update(plain) + p.finalize(), k)


print("16 bytes", enc(b"0123456789abcdef").hex())
print("empty", enc(b"").hex())
print("aes128 'hi'", enc(b"hi", bytes(range(16))).hex())
# Whole blocks whose decryption ends in bad padding.
print("pad 0", enc_raw(b"A" * 15 + b"\x00").hex())
print("pad 17", enc_raw(b"A" * 15 + b"\x11").hex())
print("pad unequal", enc_raw(b"A" * 13 + b"\x02\x03\x03").hex())
print("pad 16 in one block", enc_raw(b"\x10" * 16).hex())

short_prk = bytes([7] * 20) + bytes(12)  # 20 given bytes, rest zero
peer = X25519PrivateKey.from_private_bytes(bytes([9] * 32))
peer_pub = peer.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
shared = X25519PrivateKey.from_private_bytes(short_prk).exchange(X25519PublicKey.from_public_bytes(peer_pub))
print("peer pub", peer_pub.hex())
print("shared with 20-byte prk", shared.hex())
