#!/usr/bin/env python3
"""Checks created identities with standard tools: hashlib for the node id,
python3-cryptography for Ed25519 and X25519, the BIP-39 English list for the
mnemonic checksum. Usage: check_identities.py <answer.json> <english.txt>.
Exit 0 when every identity holds together; 3 when a library is missing."""
import hashlib
import json
import sys

try:
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
    from cryptography.hazmat.primitives import serialization
except ImportError:
    sys.exit(3)

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(raw):
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def raw(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def check(item, words):
    pub = bytes.fromhex(item["pubKey"])
    pri = bytes.fromhex(item["priKey"])
    assert len(pub) == 32 and len(pri) == 64, "key lengths"
    assert item["pubKey"] == item["pubKey"].lower() and item["priKey"] == item["priKey"].lower(), "lower case"
    assert item["nodeID"] == b58(hashlib.sha256(hashlib.sha256(pub).digest()).digest()), "node id"
    assert pri[32:] == pub, "private key ends in the public key"
    assert raw(ed25519.Ed25519PrivateKey.from_private_bytes(pri[:32]).public_key()) == pub, "ed25519 seed"
    cur = raw(x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(item["changePri"])).public_key())
    assert cur.hex() == item["curKey"], "x25519"
    ws = item["mnemonic"].split(" ")
    assert len(ws) == 12, "12 words"
    bits = "".join(format(words.index(w), "011b") for w in ws)
    entropy = int(bits[:128], 2).to_bytes(16, "big")
    assert bits[128:] == format(hashlib.sha256(entropy).digest()[0] >> 4, "04b"), "checksum"


def main():
    items = json.load(open(sys.argv[1]))
    words = open(sys.argv[2]).read().split()
    assert len(words) == 2048
    for item in items:
        try:
            check(item, words)
        except (AssertionError, ValueError) as e:
            print("identity", item.get("index"), "fails:", e)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
