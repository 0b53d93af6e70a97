#!/usr/bin/python3
"""Known answers for the encrypted channel's set-up and sealed content, worked
out with python3-cryptography (X25519, HKDF-SHA256, HMAC-SHA256, AES-256-CTR)
from the construction alone. Prints `name hex` lines that channel tests pin.

Set-up (message 132): the asker holds its static pair and two fresh pairs A
and B; sk = X25519(static, partner static), hka = X25519(A, partner static),
nhkb = X25519(B, partner static); the partner gets the same from its static
private key and the asker's static, A and B public keys. The ShareKey record
carries A (field 2) and B (field 3) as bytes. The first sealed message of the
asker's pipe is laid out as header length, header, body length, body, each
length 8 bytes little-endian."""
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

MESSAGE_LABEL = b"zelbnode overlay ratchet: message subkeys v1"


def public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


def mac(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def encrypt(mk, plaintext, ad):
    keys = HKDF(algorithm=hashes.SHA256(), length=80, salt=bytes(32), info=MESSAGE_LABEL).derive(mk)
    aes_key, auth_key, iv = keys[:32], keys[32:64], keys[64:]
    enc = Cipher(algorithms.AES(aes_key), modes.CTR(iv)).encryptor()
    body = iv + enc.update(plaintext) + enc.finalize()
    return body + mac(auth_key, ad + body)


def pattern(start):
    return bytes((start + i) & 0xFF for i in range(32))


def show(name, value):
    print(name, value.hex())


asker, partner, a, b = pattern(0x01), pattern(0x21), pattern(0x41), pattern(0x61)
asker_pub, partner_pub, a_pub, b_pub = public(asker), public(partner), public(a), public(b)
sk, hka, nhkb = dh(asker, partner_pub), dh(a, partner_pub), dh(b, partner_pub)
assert (sk, hka, nhkb) == (dh(partner, asker_pub), dh(partner, a_pub), dh(partner, b_pub))
for name, v in [("asker_pub", asker_pub), ("partner_pub", partner_pub), ("a_pub", a_pub), ("b_pub", b_pub),
                ("sk", sk), ("hka", hka), ("nhkb", nhkb)]:
    show(name, v)

# ShareKey without its identity record: field 2 and field 3, length-delimited.
show("share_key", b"\x12\x20" + a_pub + b"\x1a\x20" + b_pub)

# The asker's first send: header (message number 0, previous chain 0, its
# static public key) under hka, body under the first message key of sk.
header = encrypt(hka, struct.pack("<II", 0, 0) + asker_pub, b"")
key = mac(sk, b"\x10")
body = encrypt(key, b"hello channel", header)
show("sealed", struct.pack("<Q", len(header)) + header + struct.pack("<Q", len(body)) + body)
