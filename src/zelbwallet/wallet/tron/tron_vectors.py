#!/usr/bin/python3
# Independent TRON transaction bytes: the records written out by hand field
# by field, SHA-256 from hashlib, secp256k1 in plain integers with RFC 6979
# nonces and low S, Keccak-256 from python3-pycryptodome, Base58Check by
# hand. tron_test.cpp pastes the printed values.
import hashlib
import os
import sys

from Cryptodome.Hash import keccak

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from secp256k1_ref import mul, recover, sign  # noqa: E402

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def keccak256(b):
    return keccak.new(digest_bits=256, data=b).digest()


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def f_int(num, v):  # int64 / int32 / bool: varint, two's complement for negatives
    return b"" if v == 0 else varint(num << 3) + varint(v % (1 << 64))


def f_bytes(num, b):
    return b"" if not b else varint((num << 3) | 2) + varint(len(b)) + b


def f_msg(num, b):
    return varint((num << 3) | 2) + varint(len(b)) + b


def b58check(payload):
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    n = int.from_bytes(data, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + s


def main():
    key = int("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", 16)
    pub = mul(key)
    owner = b"\x41" + keccak.new(digest_bits=256, data=pub[0].to_bytes(32, "big") + pub[1].to_bytes(32, "big")).digest()[12:]
    usdt = b"\x41" + bytes.fromhex("a614f803b6fd780986a42c78ec9c7f77e6ded13c")
    assert b58check(usdt) == "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"
    to = b"\x41" + bytes.fromhex("35" * 20)
    data = bytes.fromhex("a9059cbb") + b"\x00" * 12 + to[1:] + (1500000).to_bytes(32, "big")
    trigger = f_bytes(1, owner) + f_bytes(2, usdt) + f_bytes(4, data)
    contract = f_int(1, 31) + f_msg(2, f_bytes(1, b"type.googleapis.com/protocol.TriggerSmartContract") + f_bytes(2, trigger))
    raw = (f_bytes(1, bytes.fromhex("8c3a")) + f_bytes(4, bytes.fromhex("1122334455667788")) + f_int(8, 1700000060000) +
           f_msg(11, contract) + f_int(14, 1700000000000) + f_int(18, 30000000))
    txid = hashlib.sha256(raw).digest()
    rec, r, s = sign(key, txid)
    sig = r.to_bytes(32, "big") + s.to_bytes(32, "big") + bytes([rec])
    assert recover(txid, rec, r, s) == pub
    signed = f_msg(1, raw) + f_bytes(2, sig)
    print("owner", owner.hex(), b58check(owner))
    print("to", b58check(to))
    print("raw", raw.hex())
    print("txid", txid.hex())
    print("signed", signed.hex())

    # A TRX transfer of 1.5 TRX (1500000 sun) as a node builds it: no fee
    # limit, no ref_block_num.
    transfer = f_bytes(1, owner) + f_bytes(2, to) + f_int(3, 1500000)
    contract = f_int(1, 1) + f_msg(2, f_bytes(1, b"type.googleapis.com/protocol.TransferContract") + f_bytes(2, transfer))
    raw = (f_bytes(1, bytes.fromhex("8c3a")) + f_bytes(4, bytes.fromhex("1122334455667788")) + f_int(8, 1700000060000) +
           f_msg(11, contract) + f_int(14, 1700000000000))
    txid = hashlib.sha256(raw).digest()
    rec, r, s = sign(key, txid)
    signed = f_msg(1, raw) + f_bytes(2, r.to_bytes(32, "big") + s.to_bytes(32, "big") + bytes([rec]))
    print("trx to", b58check(to))
    print("trx raw", raw.hex())
    print("trx txid", txid.hex())
    print("trx signed", signed.hex())


if __name__ == "__main__":
    main()
