#!/usr/bin/python3
"""Expected JSON forms of Vnodeinfo and VnodeinfoS for vnodeinfo_test.cpp,
computed with hashlib, base64 and json independently of the node's code.

Members in the record's order, every member written (zeros and empty texts
too), no blanks, ids as standard Base64 with padding, < > & escaped as
\\u003c \\u003e \\u0026, a byte that is not UTF-8 as \\ufffd."""
import base64
import hashlib
import json
import struct


def dumps(obj):
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\ufffd", "\\ufffd")):
        text = text.replace(raw, esc)
    return text


def b64(b):
    return base64.b64encode(b).decode()


def vid(index, nid):
    if index == 0:
        return nid
    return hashlib.sha3_256(struct.pack("<Q", index) + nid).digest()


def info(nid, index, v):
    return {"nid": b64(nid), "index": index, "vid": b64(v)}


a = hashlib.sha256(hashlib.sha256(b"owner-a").digest()).digest()
print("info index 1 of A", dumps(info(a, 1, vid(1, a))))
print("info index 0 of abc", dumps(info(b"abc", 0, b"abc")))
print("info highest of A", dumps(info(a, 100000000, vid(100000000, a))))
print("info empty", dumps(info(b"", 0, b"")))

s = info(a, 2, vid(2, a))
# The host "h\xffst<&>.example": one byte that is not UTF-8 and the three
# escaped characters.
s.update({"addr": b"h\xffst<&>.example".decode("utf-8", "replace"),
          "tcpport": 19981, "quicport": 0, "wsport": 18446744073709551615})
print("ring index 2 of A", dumps(s))
e = info(b"", 0, b"")
e.update({"addr": "", "tcpport": 0, "quicport": 0, "wsport": 0})
print("ring empty", dumps(e))
