#!/usr/bin/env python3
"""Independent AES-256-CBC vectors for AesDecrypt: IV || CBC(PKCS#7(plain)),
standard Base64, made with the cryptography package (python3-cryptography)."""
import base64
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

key = bytes(range(32))
iv = bytes(range(0xA0, 0xB0))


def seal(raw_padded: bytes) -> str:
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + enc.update(raw_padded) + enc.finalize()).decode()


def pad(plain: bytes) -> bytes:
    p = padding.PKCS7(128).padder()
    return p.update(plain) + p.finalize()


for name, plain in [("country", b"CN"), ("block", b"0123456789abcdef"), ("empty", b"")]:
    print(name, seal(pad(plain)))
# Damaged paddings: a last byte of 0, of 17, and unequal pad bytes.
print("pad0", seal(b"0123456789abcde\x00"))
print("pad17", seal(b"0123456789abcde\x11"))
print("padmix", seal(b"0123456789abc\x01\x03\x03"))
