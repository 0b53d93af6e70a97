#!/usr/bin/python3
# Independent vectors of the L2 contract state store's addresses under the
# prefix "XDD": the creator made from 20 bytes 0x11, the nonce-derived
# addresses, the salted one (salt 0, init-code hash = Keccak-256 of no
# bytes) and the creator's lock stripe of 512.
import hashlib
from Cryptodome.Hash import keccak


def k(b):
    h = keccak.new(digest_bits=256)
    h.update(b)
    return h.digest()


def sd(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


PRE = b"XDD"


def coin(h):
    return PRE + h + sd(PRE + h)[:4] + bytes([len(PRE)])


def build(data):
    h = hashlib.new('ripemd160', hashlib.sha256(data).digest()).digest()
    return coin(h)


c = coin(b"\x11" * 20)
print("creator", c.hex())
print("nonce 1", build(c + b"\x01").hex())
print("nonce 2", build(c + b"\x02").hex())
print("salt 0", coin(k(b"\xff" + b"\x11" * 20 + k(b""))[12:]).hex())
f = 2166136261
for b in c:
    f = ((f ^ b) * 16777619) & 0xffffffff
print("stripe", f % 512)
# The fixed address of caller = creator, transaction hash 32 x 0xaa, salt 5.
print("fixed", build(c + b"\xaa" * 32 + b"\x05").hex())
print("fixed no salt", build(c + b"\xaa" * 32).hex())
