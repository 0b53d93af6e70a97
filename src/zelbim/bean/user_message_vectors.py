#!/usr/bin/env python3
"""Independent vectors for the two signing forms of a user message.

The signed form is the proto3 encoding of the covered fields only (From 1,
To 2, EDPuk 3, CurPuk 4, Sign 5, Version 6, Content 7, Time 8,
encrypt_token 9, admin_cru_puk 10, msg_type 11, member_version 12, ProxyId
13, hash 15, is_not_sign 18, gs_ver 24), written here by hand; the legacy
form concatenates From, To, EDPuk, CurPuk, Sign, LE64(Version), Content,
LE64(Time). Both are signed with plain Ed25519 (python3-cryptography) by the
key of seed 32 x 0x2a."""
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def varint(n: int) -> bytes:
    n &= (1 << 64) - 1
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def key(field: int, wire: int) -> bytes:
    return varint(field << 3 | wire)


def ld(field: int, b: bytes) -> bytes:
    return key(field, 2) + varint(len(b)) + b if b else b""


def vi(field: int, n: int) -> bytes:
    return key(field, 0) + varint(n) if n else b""


sk = Ed25519PrivateKey.from_private_bytes(b"\x2a" * 32)
pk = sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

m = dict(
    From=bytes(range(1, 33)), To=bytes(range(33, 65)), EDPuk=pk, CurPuk=b"\x07" * 32,
    Version=10001, Content=b"hello", Time=1700000000, EncryptToken=b"tok", AdminCurPuk=b"adm",
    MsgType=44, MemberVersion=-3, ProxyId="proxy", Hash=0xFFFFFFFFFFFFFFFF, IsNotSign=True, GsVer=7,
)

signed_form = b"".join([
    ld(1, m["From"]), ld(2, m["To"]), ld(3, m["EDPuk"]), ld(4, m["CurPuk"]),
    vi(6, m["Version"]), ld(7, m["Content"]), vi(8, m["Time"]), ld(9, m["EncryptToken"]),
    ld(10, m["AdminCurPuk"]), vi(11, m["MsgType"]), vi(12, m["MemberVersion"]),
    ld(13, m["ProxyId"].encode()), vi(15, m["Hash"]), vi(18, 1 if m["IsNotSign"] else 0), vi(24, m["GsVer"]),
])
sig = sk.sign(signed_form)

legacy = m["From"] + m["To"] + m["EDPuk"] + m["CurPuk"] + struct.pack("<Q", m["Version"]) + \
    m["Content"] + struct.pack("<Q", m["Time"])
legacy_sig = sk.sign(legacy)

print("puk", pk.hex())
print("signed_form", signed_form.hex())
print("sig", sig.hex())
print("legacy_sig", legacy_sig.hex())
