#!/usr/bin/python3
# Independent type-2 (dynamic-fee) transactions: RLP written from the yellow
# paper's definition (appendix B), Keccak-256 from python3-pycryptodome,
# secp256k1 in plain integers with RFC 6979 nonces (HMAC-SHA256) and low S;
# every row is checked again against python3-rlp and python3-ecdsa.
# evm_test.cpp pastes the printed rows.
import hashlib
import os
import sys

import ecdsa
import rlp as pyrlp
from Cryptodome.Hash import keccak

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from secp256k1_ref import N, mul, recover, sign  # noqa: E402


def keccak256(b):
    return keccak.new(digest_bits=256, data=b).digest()


# RLP (yellow paper appendix B): a byte string or a list of items.
def rlp(x):
    if isinstance(x, list):
        body = b"".join(rlp(i) for i in x)
        return length_prefix(len(body), 0xC0) + body
    if len(x) == 1 and x[0] < 0x80:
        return x
    return length_prefix(len(x), 0x80) + x


def length_prefix(n, base):
    if n < 56:
        return bytes([base + n])
    be = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([base + 55 + len(be)]) + be


def be(n):  # a scalar: big-endian without leading zeros, 0 as the empty string
    return b"" if n == 0 else n.to_bytes((n.bit_length() + 7) // 8, "big")


def address(pub):
    return keccak256(pub[0].to_bytes(32, "big") + pub[1].to_bytes(32, "big"))[12:]


def word(n):
    return n.to_bytes(32, "big")


def transfer_data(to, amount):
    return bytes.fromhex("a9059cbb") + b"\x00" * 12 + to + word(amount)


def cross_check(key, fields, raw, h, r, s):
    # python3-rlp encodes the same fields to the same bytes and reads the raw
    # transaction back; python3-ecdsa makes the same RFC 6979 signature (low S
    # taken as Ethereum takes it) and verifies it under the key's public point.
    assert pyrlp.encode(fields) == rlp(fields)
    decoded = pyrlp.decode(raw[1:])
    assert decoded[:8] == fields[:8] and decoded[8] == [] and int.from_bytes(decoded[10], "big") == r
    sk = ecdsa.SigningKey.from_secret_exponent(key, curve=ecdsa.SECP256k1, hashfunc=hashlib.sha256)
    er, es = sk.sign_digest_deterministic(h, hashfunc=hashlib.sha256, sigencode=ecdsa.util.sigencode_strings)
    er, es = int.from_bytes(er, "big"), int.from_bytes(es, "big")
    if es > N // 2:
        es = N - es
    assert (er, es) == (r, s)
    vk = sk.get_verifying_key()
    assert vk.verify_digest(ecdsa.util.sigencode_strings(r, s, N), h, sigdecode=ecdsa.util.sigdecode_strings)


def main():
    # The published EIP-155 example: its signing payload, hash and signature.
    to = bytes.fromhex("35" * 20)
    pay = rlp([be(9), be(20 * 10**9), be(21000), to, be(10**18), b"", be(1), b"", b""])
    h = keccak256(pay)
    assert pay.hex() == "ec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080"
    assert h.hex() == "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53"
    rec, r, s = sign(int("46" * 32, 16), h)
    assert (rec + 35 + 2, r, s) == (37, 18515461264373351373200002665853028612451056578545711640558177340181847433846,
                                    46948507304638947509940763649030358759909902576025900602547168820602576006531)

    rows = [
        # name, key, chain id, nonce, tip, cap, gas, to, value, data
        ("usdt transfer", int("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", 16), 1, 7,
         2 * 10**9, 30 * 10**9, 60000, bytes.fromhex("dac17f958d2ee523a2206206994597c13d831ec7"), 0,
         transfer_data(bytes.fromhex("3535353535353535353535353535353535353535"), 1500000)),
        ("polygon, nonce 0", int("46" * 32, 16), 137, 0, 30 * 10**9, 250 * 10**9, 65000,
         bytes.fromhex("8f3cf7ad23cd3cadbd9735aff958023239c6a063"), 0,
         transfer_data(bytes.fromhex("00000000000000000000000000000000000000ff"), 10**18)),
        ("plain value, long fields", 1, 1, 2**64 - 1, 1, 10**30, 21000,
         bytes.fromhex("ffffffffffffffffffffffffffffffffffffffff"), 2**256 - 1, b""),
    ]
    for name, key, cid, nonce, tip, cap, gas, to, value, data in rows:
        fields = [be(cid), be(nonce), be(tip), be(cap), be(gas), to, be(value), data, []]
        h = keccak256(b"\x02" + rlp(fields))
        rec, r, s = sign(key, h)
        raw = b"\x02" + rlp(fields + [be(rec), be(r), be(s)])
        pub = mul(key)
        assert recover(h, rec, r, s) == pub
        cross_check(key, fields, raw, h, r, s)
        print(f'{{"{name}", "{key:064x}", {cid}, {nonce}u, "{tip}", "{cap}", {gas}u, "{to.hex()}", "{value}",\n'
              f' "{data.hex()}",\n "{address(pub).hex()}", "{h.hex()}", {rec},\n'
              f' "{raw.hex()}",\n "{keccak256(raw).hex()}"}},')


if __name__ == "__main__":
    main()
