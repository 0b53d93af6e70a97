#!/usr/bin/python3
"""Known answers for the double ratchet with header encryption, worked out with
python3-cryptography (X25519, HKDF-SHA256, HMAC-SHA256, AES-256-CTR) from the
construction alone. Prints `name hex` lines that ratchet tests pin."""
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ROOT_LABEL = b"zelbnode overlay ratchet: root chain step v1"
MESSAGE_LABEL = b"zelbnode overlay ratchet: message subkeys v1"
assert len(ROOT_LABEL) == 44 and len(MESSAGE_LABEL) == 44


def hkdf(ikm, salt, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def mac(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


def clamp(r):
    b = bytearray(r)
    b[0] &= 248
    b[31] &= 127
    b[31] |= 64
    return bytes(b)


def kdf_rk(rk, dh_out):
    out = hkdf(dh_out, rk, ROOT_LABEL, 96)
    return out[:32], out[32:64], out[64:]


def kdf_ck(ck):
    return mac(ck, b"\x0f"), mac(ck, b"\x10")


def encrypt(mk, plaintext, ad):
    keys = hkdf(mk, bytes(32), MESSAGE_LABEL, 80)
    aes_key, auth_key, iv = keys[:32], keys[32:64], keys[64:]
    enc = Cipher(algorithms.AES(aes_key), modes.CTR(iv)).encryptor()
    body = iv + enc.update(plaintext) + enc.finalize()
    return body + mac(auth_key, ad + body)


def header(dh_pub, n, pn):
    return struct.pack("<II", n, pn) + dh_pub


def show(name, value):
    print(name, value.hex())


def pattern(start):
    return bytes((start + i) & 0xFF for i in range(32))


# Primitives.
rk, dh_out, ck, mk = pattern(0x00), pattern(0x20), pattern(0x40), pattern(0x60)
show("kdf_rk", b"".join(kdf_rk(rk, dh_out)))
show("kdf_ck", b"".join(kdf_ck(ck)))
show("encrypt", encrypt(mk, b"hello, ratchet", b"ad"))
show("encrypt_empty", encrypt(mk, b"", b""))
show("generate_dh", public(clamp(bytes([0x77] * 32))))

# A send pipe from the shared keys and its owner's static pair: headers carry
# the static public key and running numbers, all under the first header key.
sk, hka, nhkb, a_priv = pattern(0x80), pattern(0xA0), pattern(0xC0), pattern(0xE0)
a_pub = public(a_priv)
send_ck = sk
for n, text in enumerate([b"m0", b"m1", b"m2"]):
    send_ck, key = kdf_ck(send_ck)
    enc_header = encrypt(hka, header(a_pub, n, 0), b"")
    show("send_header_%d" % n, enc_header)
    show("send_body_%d" % n, encrypt(key, text, b"ctx" + enc_header))

# The receive pipe answers: its ratchet pair comes from 0x77 bytes; its first
# root step gives its sending chain and next header key.
b_priv = clamp(bytes([0x77] * 32))
b_pub = public(b_priv)
root1, b_send_ck, b_nhks = kdf_rk(sk, dh(b_priv, a_pub))
b_send_ck, key = kdf_ck(b_send_ck)
enc_header = encrypt(hka, header(b_pub, 0, 0), b"")
show("reply_header", enc_header)
show("reply_body", encrypt(key, b"r0", enc_header))

# The send pipe takes the reply with a ratchet step (new pair from 0x55 bytes)
# and answers under the next header key with PN = 3.
a2_priv = clamp(bytes([0x55] * 32))
_, a_send_ck, _ = kdf_rk(root1, dh(a2_priv, b_pub))
a_send_ck, key = kdf_ck(a_send_ck)
enc_header = encrypt(nhkb, header(public(a2_priv), 0, 3), b"")
show("after_step_header", enc_header)
show("after_step_body", encrypt(key, b"a3", enc_header))
