#!/usr/bin/python3
"""Goldens for file_index_test.cpp: a file index, its backup request and
the two MessagePack requests, as JSON by python3's json (keys in field
order, no blanks, <>& escaped as the shared JSON writer does) and as
MessagePack written here with every integer in the fixed width of its type
(d3 int64, cf uint64, d0 int8, cc uint8), then decoded by python3-msgpack
to check the bytes mean the same records."""
import base64
import hashlib
import json
import struct

import msgpack


def h(t):
    return hashlib.sha3_256(t).digest()


ALPHABET = b"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(b):
    n = int.from_bytes(b, "big")
    out = b""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r:r + 1] + out
    return (b"1" * (len(b) - len(b.lstrip(b"\0"))) + out).decode()


# Each value: (kind, python value); kinds name the encoding.
def I64(v): return ("i64", v)
def U64(v): return ("u64", v)
def I8(v): return ("i8", v)
def U8(v): return ("u8", v)
def S(v): return ("str", v)
def B(v): return ("bin", v)
def BOOL(v): return ("bool", v)
def NIL(): return ("nil", None)
def ARR(v): return ("arr", v)
def MAP(v): return ("map", v)  # list of (key text, value)


def hdr(n, fix, fixmax, c16, c32, c8=None):
    if fix is not None and n <= fixmax:
        return bytes([fix | n])
    if c8 is not None and n <= 0xff:
        return bytes([c8, n])
    if n <= 0xffff:
        return bytes([c16]) + struct.pack(">H", n)
    return bytes([c32]) + struct.pack(">I", n)


def pack(x):
    k, v = x
    if k == "i64": return b"\xd3" + struct.pack(">q", v)
    if k == "u64": return b"\xcf" + struct.pack(">Q", v)
    if k == "i8": return b"\xd0" + struct.pack(">b", v)
    if k == "u8": return b"\xcc" + struct.pack(">B", v)
    if k == "str":
        e = v.encode()
        return hdr(len(e), 0xa0, 31, 0xda, 0xdb, 0xd9) + e
    if k == "bin": return hdr(len(v), None, 0, 0xc5, 0xc6, 0xc4) + v
    if k == "bool": return b"\xc3" if v else b"\xc2"
    if k == "nil": return b"\xc0"
    if k == "arr": return hdr(len(v), 0x90, 15, 0xdc, 0xdd) + b"".join(pack(e) for e in v)
    if k == "map": return hdr(len(v), 0x80, 15, 0xde, 0xdf) + b"".join(pack(S(a)) + pack(b) for a, b in v)


def plain(x):
    k, v = x
    if k == "arr": return [plain(e) for e in v]
    if k == "map": return {a: plain(b) for a, b in v}
    return v


def js(x):
    k, v = x
    if k == "bin": return base64.b64encode(v).decode()
    if k == "arr": return [js(e) for e in v]
    if k == "map": return {a: js(b) for a, b in v}
    return v


def dumps(x):
    t = json.dumps(js(x), separators=(",", ":"), ensure_ascii=False)
    return t.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


vid_a, vid_b, addr_a, addr_b = h(b"vid a"), h(b"vid b"), h(b"addr a"), h(b"addr b")
file_hash = h(b"file")


def node(real, vid, t):
    return MAP([("RealId", B(real)), ("Vid", B(vid)), ("UpdateTime", I64(t))])


def chunk(no, size, nodes):
    m = MAP([(b58(v), node(r, v, t)) for r, v, t in nodes]) if nodes else NIL()
    return MAP([("No", U64(no)), ("Size", U64(size)), ("Hash", B(h(b"chunk %d" % no))), ("FileHash", B(file_hash)),
                ("ShareNodes", NIL()), ("StorageNodes", m)])


def owner(addr, pwds, src):
    return MAP([("Address", B(addr)), ("PubKey", B(h(b"pub") if pwds else b"")), ("PriPwd", B(b"pri" if pwds else b"")),
                ("PassWord", B(pwds[0] if pwds else b"")), ("AllPassWord", ARR([B(p) for p in pwds]) if pwds else NIL()),
                ("FileSource", I8(src))])


owners = sorted([(b58(addr_a), owner(addr_a, [b"pw one", b"pw two"], 2)), (b58(addr_b), owner(addr_b, [], -1))])
index = MAP([
    ("Name", S("a<b>&c.txt")), ("Hash", B(file_hash)), ("Size", U64(10485761)), ("Time", I64(-1700000000)),
    ("FileChunk", ARR([chunk(0, 5242896, sorted([(addr_a, vid_a, 1700000001), (addr_b, vid_b, 2)],
                                                key=lambda n: b58(n[1]))),
                       NIL(), chunk(2, 5242896, [])])),
    ("FileOwner", MAP(owners)), ("ChunkCount", U64(3)), ("DataShards", I64(2)), ("ParityShards", I64(1)),
    ("IsCrypt", BOOL(True)), ("Ext", S(".txt")), ("Thumbnail", S("dGh1bWI=")), ("IsThumbnail", U8(255)),
    ("Extend", S("")), ("Validate", B(b"\x00\xff"))])
empty = MAP([("Name", S("")), ("Hash", B(b"")), ("Size", U64(0)), ("Time", I64(0)), ("FileChunk", NIL()),
             ("FileOwner", NIL()), ("ChunkCount", U64(0)), ("DataShards", I64(0)), ("ParityShards", I64(0)),
             ("IsCrypt", BOOL(False)), ("Ext", S("")), ("Thumbnail", S("")), ("IsThumbnail", U8(0)),
             ("Extend", S("")), ("Validate", B(b""))])
data = MAP([("FileIndex", index), ("Platform", I8(-3)), ("Unique", S("")), ("Dir", S("/backup")),
            ("UserNetId", S("net id")), ("UserPubKey", B(h(b"user pub"))), ("Describe", S("chat")),
            ("Sign", B(b"")), ("UserCategory", S(""))])
req = MAP([("Hash", B(file_hash)), ("NoThumbnail", BOOL(False))])
add = MAP([("FileHash", S(b58(file_hash))), ("Owner", owner(addr_a, [b"pw one"], 2))])

for name, x in [("index", index), ("empty", empty), ("data", data)]:
    print(name, "json", dumps(x))
for name, x in [("index", index), ("empty", empty), ("req", req), ("add", add)]:
    raw = pack(x)
    back = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    assert back == plain(x), name
    assert list(back.keys()) == [a for a, _ in x[1]], name
    print(name, "msgpack", raw.hex())
