#!/usr/bin/python3
"""Keccak-256, SHA3-256, name-hash and chain-address values for
tools_test.cpp and the L2 tests, from python3-pycryptodome's Keccak and
hashlib, independent of the node's code. Prints the rows the tests hold."""
import hashlib

from Cryptodome.Hash import keccak


def k(b):
    h = keccak.new(digest_bits=256)
    h.update(b)
    return h.digest()


def namehash(name):
    node = bytes(32)
    if name == "":
        return node
    for label in reversed(name.split(".")):
        node = k(node + k(label.encode()))
    return node


def chain_address(pre, h):
    p = pre.encode()
    check = hashlib.sha256(hashlib.sha256(p + h).digest()).digest()[:4]
    return p + h + check + bytes([len(p) & 0xFF])


print("keccak ''", k(b"").hex())
print("keccak abc", k(b"abc").hex())
print("sha3-256 ''", hashlib.sha3_256(b"").hexdigest())
print("sha3-256 abc", hashlib.sha3_256(b"abc").hexdigest())
for name in ["", "eth", "eth.", "a..b", "Eth"]:
    print("namehash %r" % name, namehash(name).hex())
one = bytes(19) + b"\x01"
for pre in ["IM", "XDD", "", "ABCDE"]:
    print("address %r" % pre, chain_address(pre, one).hex())
