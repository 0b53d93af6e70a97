#!/usr/bin/env python3
"""Independent vectors for the P2PMessage JSON bytes and its signature.

The JSON is Python's json.dumps without blanks and with non-ASCII left as it
is, then <, >, &, U+2028 and U+2029 written as \\u escapes; invalid UTF-8 is
written as the escape \\ufffd. The signature is Ed25519 (python3-
cryptography) over the JSON with "sign" empty, under the seed 00 01 .. 1f.
"""
import json
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

KEYS = ["id", "type", "from", "to", "reach", "edpuk", "curpuk", "sign",
        "message", "time", "protobuf", "groupId"]


def encode(rec):
    obj = {}
    for k in KEYS:
        v = rec.get(k, 0 if k in ("id", "type", "time") else False if k == "protobuf" else b"")
        if isinstance(v, bytes):
            v = v.decode("utf-8", errors="surrogateescape")
        obj[k] = v
    s = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(ch, esc)
    # Each invalid byte (kept as a lone surrogate) becomes an escaped U+FFFD.
    s = "".join("\\ufffd" if 0xDC80 <= ord(c) <= 0xDCFF else c for c in s)
    return s.encode("utf-8")


def cxx(b):
    t = b.decode("latin-1")
    if all(32 <= ord(c) < 127 for c in t) and ')"' not in t:
        return 'R"(' + t + ')"'
    out = ""
    for c in t:
        if c in '"\\':
            out += "\\" + c
        elif 32 <= ord(c) < 127:
            out += c
        else:
            out += '\\x%02x""' % ord(c)
    return '"' + out + '"'


rows = [
    ("empty", {}),
    ("angle and ampersand", {"message": b"<a&b>"}),
    ("line separator", {"from": "x\u2028y\u2029".encode()}),
    ("lone ff byte", {"to": b"a\xffb"}),
    ("control characters", {"groupId": b"\x01\x1f\n\t\x7f\"\\"}),
    ("numbers and flag", {"id": -9223372036854775808, "type": 820, "time": 1700000000,
                          "protobuf": True, "reach": b"true"}),
]
for name, rec in rows:
    print("{%s, %s}," % (cxx(name.encode()), cxx(encode(rec))))

key = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
rec = {"id": 1700000000123, "type": 5, "from": b"F1", "to": b"T2", "reach": b"true",
       "message": b"CgRib2R5", "time": 1700000000}
pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
rec["edpuk"] = pub.hex().encode()
sig = key.sign(encode(rec))
print("public", pub.hex())
print("signing json", encode(rec).decode())
print("signature", sig.hex())
