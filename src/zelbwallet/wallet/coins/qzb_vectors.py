#!/usr/bin/python3
# Independent signed pay transactions of the own chain coin: SHA3-256 from
# hashlib, Ed25519 from python3-nacl, RIPEMD-160 from python3-pycryptodome,
# the record's bytes written out by hand field by field and read back by a
# hand-written decoder. qzb_test.cpp pastes the printed rows.
import base64
import hashlib

import nacl.signing
from Cryptodome.Hash import RIPEMD160

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def u64(v):
    return v.to_bytes(8, "little")


def nonce_bytes(n):
    return b"" if n == 0 else n.to_bytes((n.bit_length() + 7) // 8, "big")


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def fld_u64(num, v):
    return b"" if v == 0 else varint(num << 3) + varint(v)


def fld_bytes(num, b):
    return b"" if not b else varint((num << 3) | 2) + varint(len(b)) + b


def fld_msg(num, b):
    return varint((num << 3) | 2) + varint(len(b)) + b


def b58(b):
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + s


def build_addr(pre, puk):
    h = RIPEMD160.new(hashlib.sha256(puk).digest()).digest()
    check = hashlib.sha256(hashlib.sha256(pre + h).digest()).digest()[:4]
    return pre + h + check + bytes([len(pre)])


def addr_text(a):
    n = a[-1]
    return a[:n].decode() + b58(a[n:-1]) + b58(a[-1:])


def decode(b):
    # field number -> list of values (ints or bytes), wire types 0 and 2 only
    out, i = {}, 0
    while i < len(b):
        key, i = read_varint(b, i)
        if key & 7 == 0:
            v, i = read_varint(b, i)
        else:
            assert key & 7 == 2
            n, i = read_varint(b, i)
            v, i = b[i:i + n], i + n
        out.setdefault(key >> 3, []).append(v)
    return out


def read_varint(b, i):
    v = s = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return v, i


def pay(key, nonce, to, value, frozen, gas, lock):
    puk = bytes(key.verify_key)
    vout = u64(value) + to + u64(frozen) + u64(0)  # no domain, domain type 0
    signed = u64(4) + u64(1) + u64(0) + u64(1) + vout + u64(gas) + u64(lock)
    sig = key.sign(signed).signature
    ser = u64(4) + u64(1) + puk + sig + nonce_bytes(nonce) + u64(1) + vout + u64(gas) + u64(lock)
    txid = u64(4) + hashlib.sha3_256(ser).digest()
    base = (fld_bytes(1, txid) + fld_u64(2, 4) + fld_u64(3, 1) +
            fld_msg(4, fld_bytes(1, puk) + fld_bytes(2, sig) + fld_bytes(3, nonce_bytes(nonce))) +
            fld_u64(5, 1) + fld_msg(6, fld_u64(1, value) + fld_bytes(2, to) + fld_u64(3, frozen)) +
            fld_u64(7, gas) + fld_u64(8, lock))
    rec = fld_msg(1, base)
    # Read back: TxPay {1: TxBase} with the input's fields and the signature.
    top = decode(rec)
    assert list(top) == [1]
    tb = decode(top[1][0])
    assert tb[1][0] == txid and tb[2] == [4] and len(tb[4]) == 1 and len(tb[6]) == 1
    vin = decode(tb[4][0])
    assert int.from_bytes(vin[3][0], "big") == nonce
    nacl.signing.VerifyKey(vin[1][0]).verify(signed, vin[2][0])
    return base64.b64encode(rec).decode(), txid.hex()


def main():
    seed = bytes(range(32))
    key = nacl.signing.SigningKey(seed)
    prk = seed + bytes(key.verify_key)
    to = build_addr(b"QZB", b"\x01" * 32)
    print("key", prk.hex())
    print("to", addr_text(to))
    # name, unsigned text, amount, fee, frozen time; the values they give
    rows = [
        ("nonce 7 height 1200", '{"nonce":7,"height":1200}', "0.000000019", "550.9", 9, 8, 1, 550, 1500),
        ("two nonce bytes, no gas", '{"nonce":255,"height":0}', "2", "0", 0, 256, 200000000, 0, 300),
        ("largest nonce", '{"nonce":18446744073709551614,"height":5}', "123.45678901", "1e3", 1700000000,
         2**64 - 1, 12345678901, 1000, 305),
    ]
    for name, unsigned, amount, fee, frozen, nonce, value, gas, lock in rows:
        text, txid = pay(key, nonce, to, value, frozen, gas, lock)
        print(f'{{"{name}", R"({unsigned})", "{amount}", "{fee}", {frozen},\n "{text}",\n "{txid}"}},')


main()
