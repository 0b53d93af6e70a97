#!/usr/bin/env python3
"""Expected JSON forms of AddressInfo and DHKeyPair for keystore_interface_test.cpp.

Keys in the record's order, no blanks, byte strings as standard Base64 with
padding, X25519 keys as lower-case hex, < > & escaped as \\u003c \\u003e \\u0026.
"""
import base64
import json


def dumps(obj):
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def b64(b):
    return base64.b64encode(b).decode()


addr = bytes.fromhex("515a42ba5dad8ec6667e9ede6aa51067f94402b6e859619608d66403")
check = bytes(range(1, 33))
print(dumps({
    "index": 7,
    "nickname": "n<&>",
    "addr": b64(addr),
    "puk": b64(bytes.fromhex("00abff10")),
    "subKey": b64(b""),
    "checkhash": b64(check),
    "version": 2,
}))

pub = bytes(range(32))
prk = bytes(range(255, 223, -1))
print(dumps({
    "index": 18446744073709551615,
    "keypair": {"PublicKey": pub.hex(), "PrivateKey": prk.hex()},
    "checkhash": b64(b""),
    "subKey": b64(b"\x00\x01\x02"),
}))
