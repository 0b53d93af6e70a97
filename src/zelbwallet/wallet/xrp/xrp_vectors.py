#!/usr/bin/python3
# Independent XRP Ledger Payment bytes: the fields written out by hand from
# the ledger's published serialization rules (type and field codes, native
# amounts, length prefixes, canonical order), SHA-512 half from hashlib,
# secp256k1 from python3-ecdsa (RFC 6979 nonces, DER with low S), RIPEMD-160
# from python3-pycryptodome, Base58Check in the ledger's alphabet by hand.
# codec_test.cpp pastes the printed values.
import hashlib

import ecdsa
from ecdsa.util import sigencode_der_canonize
from Cryptodome.Hash import RIPEMD160

XRP58 = "rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz"


def address(account_id):
    data = b"\0" + account_id
    data += hashlib.sha256(hashlib.sha256(data).digest()).digest()[:4]
    n = int.from_bytes(data, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = XRP58[r] + s
    return XRP58[0] * (len(data) - len(data.lstrip(b"\0"))) + s


def half512(b):
    return hashlib.sha512(b).digest()[:32]


def uint32(code, v):
    head = bytes([0x20 | code]) if code < 16 else bytes([0x20, code])
    return head + v.to_bytes(4, "big")


def native(code, drops):
    return bytes([0x60 | code]) + (0x4000000000000000 | drops).to_bytes(8, "big")


def vl(head, b):
    return bytes([head, len(b)]) + b


def payment(pub, sig, account, dest, amount, fee, seq, last):
    out = bytes([0x12, 0, 0])          # TransactionType (UInt16 1, field 2): Payment
    out += uint32(4, seq)              # Sequence
    out += uint32(27, last)            # LastLedgerSequence
    out += native(1, amount)           # Amount
    out += native(8, fee)              # Fee
    out += vl(0x73, pub)               # SigningPubKey (Blob 7, field 3)
    if sig is not None:
        out += vl(0x74, sig)           # TxnSignature (Blob 7, field 4)
    out += vl(0x81, account)           # Account (AccountID 8, field 1)
    out += vl(0x83, dest)              # Destination (AccountID 8, field 3)
    return out


def row(name, key_hex, dest, amount, fee, seq, last):
    sk = ecdsa.SigningKey.from_string(bytes.fromhex(key_hex), curve=ecdsa.SECP256k1, hashfunc=hashlib.sha256)
    pub = sk.get_verifying_key().to_string("compressed")
    account = RIPEMD160.new(hashlib.sha256(pub).digest()).digest()
    digest = half512(b"STX\0" + payment(pub, None, account, dest, amount, fee, seq, last))
    sig = sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize)
    blob = payment(pub, sig, account, dest, amount, fee, seq, last)
    print(name)
    print("  public", pub.hex().upper())
    print("  address", address(account))
    print("  destination", address(dest))
    print("  signing hash", digest.hex())
    print("  blob", blob.hex().upper())
    print("  hash", half512(b"TXN\0" + blob).hex().upper())


def main():
    genesis = "1ACAAEDECE405B2A958212629E16F2EB46B153EEE94CDD350FDEFF52795525B7"
    row("genesis", genesis, bytes([0x35] * 20), 1500000, 12, 5, 1000)
    row("small", "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", bytes(range(20)), 1, 10,
        4294967295, 4294967295)


main()
