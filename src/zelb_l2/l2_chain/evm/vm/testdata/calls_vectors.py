#!/usr/bin/python3
# Independent vectors of the contract addresses that CREATE and CREATE2
# give over the L2 contract state store, prefix "XDD": the creator is the
# address of the 20 bytes 11 00 .. 00 AA; CREATE builds from the creator's
# whole address and its nonce + 1 (minimal big-endian), CREATE2 from
# Keccak-256(FF, the creator's 20-byte core, the salt's minimal bytes,
# Keccak-256(init code)). The init code returns the runtime 6001600055 00.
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


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, 'big')


core = b"\x11" + b"\x00" * 18 + b"\xaa"
creator = coin(core)
runtime = bytes.fromhex("600160005500")
init = (b"\x7f" + runtime.ljust(32, b"\x00") + bytes.fromhex("61000052") +
        bytes.fromhex("610006") + bytes.fromhex("6000f3"))
print("init", init.hex())
print("create nonce 1", build(creator + minimal(1)).hex())
print("create nonce 2", build(creator + minimal(2)).hex())
print("create2 salt 5", coin(k(b"\xff" + core + minimal(5) + k(init))[12:]).hex())
print("create2 salt 0", coin(k(b"\xff" + core + minimal(0) + k(init))[12:]).hex())
