#!/usr/bin/python3
"""Goldens for kvcenter_test.cpp: the backup category, directory keys and
record hashes (SHA3-256 by hashlib, MurmurHash64A written here from its
published definition, Base58 written here), a listing entry as compact
JSON (keys in field order, <>& escaped as the shared JSON writer does), and
a record and the four requests as MessagePack written here with every
int64 in the 9-byte form, decoded again by python3-msgpack. Signatures are
python3-cryptography's Ed25519 under a fixed seed."""
import base64
import hashlib
import json
import struct

import msgpack
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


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


M64 = (1 << 64) - 1


def murmur64a(key, seed):
    m, r = 0xc6a4a7935bd1e995, 47
    h_ = (seed ^ (len(key) * m)) & M64
    nblocks = len(key) // 8
    for i in range(nblocks):
        k = struct.unpack_from("<Q", key, i * 8)[0]
        k = (k * m) & M64
        k ^= k >> r
        k = (k * m) & M64
        h_ ^= k
        h_ = (h_ * m) & M64
    tail = key[nblocks * 8:]
    if tail:
        for i in reversed(range(len(tail))):
            h_ ^= tail[i] << (8 * i)
        h_ = (h_ * m) & M64
    h_ ^= h_ >> r
    h_ = (h_ * m) & M64
    h_ ^= h_ >> r
    return h_


SEED = 305419896


def dirkey(parts):
    return str(murmur64a(h("-".join(parts).encode()), SEED))


def genhash(category, key, sortfd, content):
    return str(murmur64a(h(category.encode() + key.encode() + str(sortfd).encode() + content), SEED))


def I64(v): return ("i64", v)
def S(v): return ("str", v)
def B(v): return ("bin", v)
def BOOL(v): return ("bool", v)
def NIL(): return ("nil", None)
def ARR(v): return ("arr", v)
def MAP(v): return ("map", v)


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


def dumps(obj):
    t = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return t.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def entry(parent, name, ext, size, hash_, time, is_dir, unique, crypt, platform, describe):
    return dumps({"parent": parent, "name": name, "ext": ext, "size": size, "hash": hash_, "time": time,
                  "is_dir": is_dir, "unique": unique, "isCrypt": crypt, "platform": platform,
                  "describe": describe})


sk = Ed25519PrivateKey.from_private_bytes(h(b"kvcenter test key"))
puk = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

C = b58(h(b"fileManger-Demo-"))
print("category", C)
U = b58(h(b"user x"))
print("user", U)
for parts in [[C, U, "a/b"], [C, U], [C, U, ""], [""], ["x-y", "\u00e9"]]:
    print("dirkey", json.dumps(parts, ensure_ascii=False), dirkey(parts))
for sortfd in [0, -5]:
    print("genhash", sortfd, genhash(C, "k1", sortfd, b"content"))

file_json = entry("photos/2024", "a<b>&c.db", ".db", 10485761, "HashB58", 1700000000, False, "task id", True, -3,
                  "chat \u00e9")
dir_json = entry("", "", "", 0, "", 0, True, "", False, 0, "")
print("file json", file_json)
print("dir json", dir_json)

content = file_json.encode()
sign = sk.sign(content)
user_pub = h(b"user x pub")
rec_fields = [("Category", S(C)), ("Key", S(dirkey([C, U, "task id"]))), ("Unique", S("")),
              ("UniqueV1", S(dirkey([C, U]))), ("Content", B(content)), ("Name", S(dirkey([C, U, "photos/2024"]))),
              ("SortFd", I64(0)), ("Hash", S(genhash(C, dirkey([C, U, "task id"]), 0, content))),
              ("TimeStamp", I64(1700000000123456789)), ("Size", I64(0)), ("Sign", B(sign)), ("PubKey", B(puk)),
              ("PubKeys", ARR([B(user_pub)]))]
rec = MAP(rec_fields)
batch = MAP([("Category", S(C)), ("Data", ARR([rec])), ("PubKey", B(puk))])
get = MAP([("Category", S(C)), ("Key", S("k1")), ("PubKey", B(puk)), ("Manager", NIL()),
           ("Auth", ARR([S("add"), S("delete"), S("get"), S("update")])), ("Len", I64(0))])
lst = MAP([("Category", S(C)), ("NetId", S(U)), ("Dir", S("/")), ("PubKey", B(puk)),
           ("Sign", B(sk.sign(C.encode())))])
dele = MAP([("Category", S(C)), ("Key", S("task id")), ("Loop", BOOL(False)), ("NetID", S(U)), ("PubKey", B(puk)),
            ("Sign", B(sk.sign(b"task id"))), ("Auth", ARR([S("add"), S("delete"), S("get"), S("update")]))])
bare = MAP([("Category", S(C)), ("Key", S("k1")), ("Unique", S("")), ("UniqueV1", S("")), ("Content", B(b"")),
            ("Name", S("")), ("SortFd", I64(0)), ("Hash", S("")), ("TimeStamp", I64(0)), ("Size", I64(0)),
            ("Sign", B(b"")), ("PubKey", B(b"")), ("PubKeys", NIL())])
for name, x in [("record", rec), ("bare", bare), ("batch", batch), ("get", get), ("list", lst), ("del", dele)]:
    raw = pack(x)
    back = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    assert back == plain(x), name
    assert list(back.keys()) == [a for a, _ in x[1]], name
    print(name, "msgpack", raw.hex())
