#!/usr/bin/python3
# Independent bytes of the token transfers at the edge of their 256-bit
# fields: 2^256 - 1 smallest units, and fee caps of 2^256 - 1 wei. The
# type-2 transactions come from evm_vectors.py (RLP by the yellow paper,
# cross-checked with python3-rlp and python3-ecdsa), the TRON records from
# tron_vectors.py (protocol buffers by hand, SHA-256, RFC 6979 signatures);
# TRX itself moves int64 sun, so its row is at 2^63 - 1.
# amount_range_test.cpp pastes the printed rows.
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("common", "evm", "tron"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
from secp256k1_ref import mul, recover, sign  # noqa: E402
import evm_vectors as ev  # noqa: E402
import tron_vectors as tv  # noqa: E402

MAX = 2**256 - 1
KEY = int("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", 16)
TO = bytes.fromhex("35" * 20)


def decimal_text(units, places):  # units / 10^places, plain, no trailing zeros
    s = str(units).rjust(places + 1, "0")
    whole, frac = s[: len(s) - places], s[len(s) - places:].rstrip("0")
    return whole + ("." + frac if frac else "")


def evm_row(name, token, chain, cid, contract, places, units, tip, cap):
    nonce, gas = 7, 60000
    data = ev.transfer_data(TO, units)
    fields = [ev.be(cid), ev.be(nonce), ev.be(tip), ev.be(cap), ev.be(gas), contract, ev.be(0), data, []]
    h = ev.keccak256(b"\x02" + ev.rlp(fields))
    rec, r, s = sign(KEY, h)
    raw = b"\x02" + ev.rlp(fields + [ev.be(rec), ev.be(r), ev.be(s)])
    assert recover(h, rec, r, s) == mul(KEY)
    ev.cross_check(KEY, fields, raw, h, r, s)
    print(f'{{"{name}", "{token}", "{chain}", "0x{contract.hex()}", "{decimal_text(units, places)}",\n'
          f' "{decimal_text(tip, 9)}", "{decimal_text(cap, 9)}",\n'
          f' "{raw.hex()}",\n "0x{ev.keccak256(raw).hex()}"}},')


def tron_row(units):
    pub = mul(KEY)
    owner = b"\x41" + ev.address(pub)
    usdt = b"\x41" + bytes.fromhex("a614f803b6fd780986a42c78ec9c7f77e6ded13c")
    assert tv.b58check(usdt) == "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"
    data = bytes.fromhex("a9059cbb") + b"\x00" * 12 + TO + units.to_bytes(32, "big")
    trigger = tv.f_bytes(1, owner) + tv.f_bytes(2, usdt) + tv.f_bytes(4, data)
    contract = tv.f_int(1, 31) + tv.f_msg(
        2, tv.f_bytes(1, b"type.googleapis.com/protocol.TriggerSmartContract") + tv.f_bytes(2, trigger))
    raw = (tv.f_bytes(1, bytes.fromhex("8c3a")) + tv.f_bytes(4, bytes.fromhex("1122334455667788")) +
           tv.f_int(8, 1700000060000) + tv.f_msg(11, contract) + tv.f_int(14, 1700000000000) +
           tv.f_int(18, 30000000))
    txid = hashlib.sha256(raw).digest()
    rec, r, s = sign(KEY, txid)
    assert recover(txid, rec, r, s) == pub
    signed = tv.f_msg(1, raw) + tv.f_bytes(2, r.to_bytes(32, "big") + s.to_bytes(32, "big") + bytes([rec]))
    to = tv.b58check(b"\x41" + TO)
    print(f'tron amount "{decimal_text(units, 6)}" to {to}')
    print(f'tron raw "{raw.hex()}"')
    print(f'tron txid "{txid.hex()}"')
    print(f'tron signed "{signed.hex()}"')


def trx_row(sun):  # a TRX transfer as the node of trx_test.cpp builds it
    pub = mul(KEY)
    owner = b"\x41" + ev.address(pub)
    transfer = tv.f_bytes(1, owner) + tv.f_bytes(2, b"\x41" + TO) + tv.f_int(3, sun)
    contract = tv.f_int(1, 1) + tv.f_msg(
        2, tv.f_bytes(1, b"type.googleapis.com/protocol.TransferContract") + tv.f_bytes(2, transfer))
    raw = (tv.f_bytes(1, bytes.fromhex("8c3a")) + tv.f_bytes(4, bytes.fromhex("1122334455667788")) +
           tv.f_int(8, 1700000060000) + tv.f_msg(11, contract) + tv.f_int(14, 1700000000000))
    txid = hashlib.sha256(raw).digest()
    rec, r, s = sign(KEY, txid)
    assert recover(txid, rec, r, s) == pub
    signed = tv.f_msg(1, raw) + tv.f_bytes(2, r.to_bytes(32, "big") + s.to_bytes(32, "big") + bytes([rec]))
    print(f'trx amount "{decimal_text(sun, 6)}"')
    print(f'trx txid "{txid.hex()}"')
    print(f'trx signed "{signed.hex()}"')


def main():
    usdt = bytes.fromhex("dac17f958d2ee523a2206206994597c13d831ec7")
    evm_row("usdt, every field at 2^256 - 1", "USDT", "Ethereum", 1, usdt, 6, MAX, MAX, MAX)
    evm_row("dai on polygon, 2^256 - 1 units", "DAI", "Polygon", 137, bytes.fromhex("ee" * 20), 18, MAX,
            2 * 10**9, 30 * 10**9)
    tron_row(MAX)
    trx_row(2**63 - 1)  # TRX amounts are int64 sun


if __name__ == "__main__":
    main()
