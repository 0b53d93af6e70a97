#!/usr/bin/python3
"""Independent reference values for the key store's address tests.

Run with Debian's python3 and python3-ecdsa, python3-pycryptodome,
python3-base58, python3-mnemonic and python3-nacl installed:

    /usr/bin/python3 reference_vectors.py > reference_vectors.txt

Every value here comes from those libraries or from the small reference
codecs below (Bech32 as in BIP-173/350, CashAddr), never from our C++ code.
The tests paste the printed values.
"""
import base64
import hashlib
import hmac
import struct

import base58
import nacl.bindings
import nacl.signing
from Cryptodome.Hash import BLAKE2b, RIPEMD160, keccak
from ecdsa import SECP256k1
from ecdsa.ellipticcurve import Point
from mnemonic import Mnemonic

G = SECP256k1.generator
N = SECP256k1.order
P = SECP256k1.curve.p()
H = 0x80000000

MNEMONIC = "abandon " * 11 + "about"
MNEMONIC = MNEMONIC.strip()


def sha256(b):
    return hashlib.sha256(b).digest()


def hash160(b):
    return RIPEMD160.new(sha256(b)).digest()


def keccak256(b):
    return keccak.new(digest_bits=256, data=b).digest()


def blake2b(b, n):
    return BLAKE2b.new(digest_bits=8 * n, data=b).digest()


def ser_p(point, compressed=True):
    x = point.x().to_bytes(32, "big")
    if compressed:
        return bytes([2 + (point.y() & 1)]) + x
    return b"\x04" + x + point.y().to_bytes(32, "big")


def bip32_master(seed):
    i = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    return int.from_bytes(i[:32], "big"), i[32:]


def bip32_child(k, c, index):
    if index >= H:
        data = b"\x00" + k.to_bytes(32, "big")
    else:
        data = ser_p(k * G)
    i = hmac.new(c, data + struct.pack(">I", index), hashlib.sha512).digest()
    return (int.from_bytes(i[:32], "big") + k) % N, i[32:]


def bip32_path(seed, path):
    k, c = bip32_master(seed)
    for index in path:
        k, c = bip32_child(k, c, index)
    return k, c


def b58check(version, payload):
    return base58.b58encode_check(bytes([version]) + payload).decode()


def wif(k, version):
    return base58.b58encode_check(bytes([version]) + k.to_bytes(32, "big") + b"\x01").decode()


# Bech32 / Bech32m, after the BIP-173 and BIP-350 reference code.
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        b = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((b >> i) & 1) else 0
    return chk


def bech32_encode(hrp, data, const):
    values = [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp] + data
    polymod = bech32_polymod(values + [0] * 6) ^ const
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(CHARSET[d] for d in data + checksum)


def convertbits(data, frombits, tobits):
    acc, bits, ret = 0, 0, []
    for value in data:
        acc = (acc << frombits) | value
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            ret.append((acc >> bits) & ((1 << tobits) - 1))
    if bits:
        ret.append((acc << (tobits - bits)) & ((1 << tobits) - 1))
    return ret


def segwit_addr(hrp, version, program):
    const = 1 if version == 0 else 0x2BC830A3
    return bech32_encode(hrp, [version] + convertbits(program, 8, 5), const)


def cashaddr(prefix, h):
    payload = convertbits(b"\x00" + h, 8, 5)
    gen = [0x98F2BC8E61, 0x79B76D99E2, 0xF33E5FB3C4, 0xAE2EABE2A8, 0x1E4F43E470]
    c = 1
    for d in [ord(x) & 31 for x in prefix] + [0] + payload + [0] * 8:
        c0 = c >> 35
        c = ((c & 0x07FFFFFFFF) << 5) ^ d
        for i in range(5):
            if (c0 >> i) & 1:
                c ^= gen[i]
    mod = c ^ 1
    return "".join(CHARSET[d] for d in payload) + "".join(CHARSET[(mod >> 5 * (7 - i)) & 31] for i in range(8))


def tagged_hash(tag, msg):
    t = sha256(tag.encode())
    return sha256(t + t + msg)


def lift_x(x):
    y = pow((x * x * x + 7) % P, (P + 1) // 4, P)
    return Point(SECP256k1.curve, x, y if y % 2 == 0 else P - y)


def taproot(k):
    pk = k * G
    px = pk.x()
    t = int.from_bytes(tagged_hash("TapTweak", px.to_bytes(32, "big")), "big") % N
    q = lift_x(px) + t * G
    return segwit_addr("bc", 1, q.x().to_bytes(32, "big"))


RIPPLE = "rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz"
BITCOIN = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def ripple_b58(b):
    return base58.b58encode(b).decode().translate(str.maketrans(BITCOIN, RIPPLE))


def eip55(addr20):
    h = addr20.hex()
    d = keccak256(h.encode()).hex()
    return "0x" + "".join(c.upper() if int(d[i], 16) >= 8 else c for i, c in enumerate(h))


def slip10(seed, path):
    i = hmac.new(b"ed25519 seed", seed, hashlib.sha512).digest()
    k, c = i[:32], i[32:]
    for index in path:
        i = hmac.new(c, b"\x00" + k + struct.pack(">I", index | H), hashlib.sha512).digest()
        k, c = i[:32], i[32:]
    return k, c


def out(name, value):
    print(name, value)


def main():
    m = Mnemonic("english")
    seed = m.to_seed(MNEMONIC, "")
    out("seed", seed.hex())

    def key(purpose, coin):
        return bip32_path(seed, [purpose + H, coin + H, H, 0, 0])[0]

    k = key(44, 0)
    out("BTC", b58check(0x00, hash160(ser_p(k * G))))
    out("BTC.wif", wif(k, 0x80))
    k = key(49, 0)
    out("BTC_NestedSegWit", b58check(0x05, hash160(b"\x00\x14" + hash160(ser_p(k * G)))))
    k = key(84, 0)
    out("BTC_NativeSegWit", segwit_addr("bc", 0, hash160(ser_p(k * G))))
    k = key(86, 0)
    out("BTC_Taproot", taproot(k))
    k = key(44, 145)
    out("BCH", cashaddr("bitcoincash", hash160(ser_p(k * G))))
    out("BCH.wif", wif(k, 0x80))
    k = key(44, 2)
    out("LTC", b58check(0x30, hash160(ser_p(k * G))))
    out("LTC.wif", wif(k, 0xB0))
    k = key(49, 2)
    out("LTC_NestedSegWit", b58check(0x32, hash160(b"\x00\x14" + hash160(ser_p(k * G)))))
    k = key(44, 3)
    out("DOGE", b58check(0x1E, hash160(ser_p(k * G))))
    out("DOGE.wif", wif(k, 0x9E))

    k = key(44, 60)
    out("ETH", eip55(keccak256(ser_p(k * G, False)[1:])[12:]))
    out("ETH.prk", "0x" + k.to_bytes(32, "big").hex())
    k = key(44, 195)
    a = b"\x41" + keccak256(ser_p(k * G, False)[1:])[12:]
    out("TRX", base58.b58encode_check(a).decode())
    k = key(44, 144)
    payload = b"\x00" + hash160(ser_p(k * G))
    out("XRP", ripple_b58(payload + sha256(sha256(payload))[:4]))
    k = key(44, 461)
    p = blake2b(ser_p(k * G, False), 20)
    cs = blake2b(b"\x01" + p, 4)
    out("FIL", "f1" + base64.b32encode(p + cs).decode().lower().rstrip("="))

    sk, _ = slip10(seed, [44, 501, 0, 0])
    vk = nacl.signing.SigningKey(sk).verify_key.encode()
    out("SOL", base58.b58encode(vk).decode())
    out("SOL.prk", base58.b58encode(sk + vk).decode())

    # Chain coin: Ed25519 key whose seed is the BIP-32 child key; short layout.
    k = key(44, 733)
    pub = nacl.signing.SigningKey(k.to_bytes(32, "big")).verify_key.encode()
    pre = b"QZB"
    r = hash160(pub)
    addr = pre + r + sha256(sha256(pre + r))[:4] + bytes([len(pre)])
    out("QZB.bytes", addr.hex())
    out("QZB", pre.decode() + base58.b58encode(addr[len(pre):-1]).decode() + base58.b58encode(addr[-1:]).decode())
    # Key-agreement coin: X25519 key, long layout.
    k = key(44, 734)
    pub = nacl.bindings.crypto_scalarmult_base(k.to_bytes(32, "big"))
    d = sha256(sha256(pub))
    addr = pre + d + sha256(RIPEMD160.new(pre + d).digest())[:4] + bytes([len(pre)])
    out("QZB_DH.bytes", addr.hex())

    # BIP-39 vectors (Trezor set, passphrase "TREZOR") and a Chinese mnemonic.
    for ent in ["00" * 16, "7f" * 16, "80" * 16, "ff" * 16, "00" * 32, "9e885d952ad362caeb4efe34a8e91bd2"]:
        words = m.to_mnemonic(bytes.fromhex(ent))
        out("bip39." + ent, words.replace(" ", "_") + " " + m.to_seed(words, "TREZOR").hex())
    zh = Mnemonic("chinese_simplified")
    words = zh.to_mnemonic(bytes.fromhex("00" * 16))
    out("bip39zh.words", words.replace(" ", "_"))
    out("bip39zh.seed", zh.to_seed(words, "").hex())

    # BIP-32 test vector 1 chain m/0H/1/2H.
    s = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
    for name, path in [("m", []), ("m/0H", [H]), ("m/0H/1", [H, 1]), ("m/0H/1/2H", [H, 1, 2 + H])]:
        k, c = bip32_path(s, path)
        out("bip32." + name, k.to_bytes(32, "big").hex() + " " + c.hex())

    # SLIP-0010 Ed25519 vector 1.
    for name, path in [("m", []), ("m/0H", [0]), ("m/0H/1H", [0, 1])]:
        k, c = slip10(s, path)
        pub = nacl.signing.SigningKey(k).verify_key.encode()
        out("slip10." + name, k.hex() + " " + c.hex() + " " + pub.hex())

    # RFC 8032 test 1 and 2 checked by libsodium; RFC 7748 checked the same way.
    for seed_hex, msg_hex in [("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", ""),
                              ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72")]:
        sk = nacl.signing.SigningKey(bytes.fromhex(seed_hex))
        sig = sk.sign(bytes.fromhex(msg_hex)).signature
        out("ed25519." + seed_hex[:8], sk.verify_key.encode().hex() + " " + sig.hex())
    out("x25519.rfc",
        nacl.bindings.crypto_scalarmult(
            bytes.fromhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
            bytes.fromhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")).hex())
    alice = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    bob = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
    out("x25519.alice_pub", nacl.bindings.crypto_scalarmult_base(alice).hex())
    out("x25519.bob_pub", nacl.bindings.crypto_scalarmult_base(bob).hex())
    out("x25519.shared", nacl.bindings.crypto_scalarmult(alice, nacl.bindings.crypto_scalarmult_base(bob)).hex())


if __name__ == "__main__":
    main()
