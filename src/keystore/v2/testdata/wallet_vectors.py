#!/usr/bin/python3
"""Independent vectors for the wallet tests: the HKDF chain of a fixed seed,
the network (Ed25519) and key-agreement (X25519) keys taken from it, and the
BIP-32 path texts and keys of the seed's mnemonic. Uses only hashlib, hmac
and python3-cryptography; run it to regenerate wallet_vectors.txt."""
import hashlib
import hmac
import os

from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
SALT = b"Jd4sNv7Qx1Mb9Tc/"
SEED = bytes(range(16))
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def hkdf(ikm, salt, info, length):
    prk = hmac.new(salt if salt else b"\0" * 32, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def chain(master, salt, index):
    if index > 100:
        block = hkdf(master, salt, index.to_bytes(8, "little"), 64)
    elif index == 0:
        return b"\0" * 32, b"\0" * 32
    else:
        block = hkdf(master, salt, b"", 64 * index)[64 * (index - 1):]
    return block[:32], block[32:64]


def mnemonic(entropy):
    words = open(os.path.join(HERE, "../../v1/derivation/wordlist/english.txt")).read().split()
    bits = bin(int.from_bytes(entropy, "big"))[2:].zfill(len(entropy) * 8)
    cs = bin(hashlib.sha256(entropy).digest()[0])[2:].zfill(8)[: len(entropy) * 8 // 32]
    bits += cs
    return " ".join(words[int(bits[i:i + 11], 2)] for i in range(0, len(bits), 11))


N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def pub33(k):
    key = ec.derive_private_key(k, ec.SECP256K1())
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)


def child(k, c, i):
    data = (b"\0" + k.to_bytes(32, "big") if i >= 0x80000000 else pub33(k)) + i.to_bytes(4, "big")
    I = hmac.new(c, data, hashlib.sha512).digest()
    return (int.from_bytes(I[:32], "big") + k) % N, I[32:]


def main():
    out = []
    root = hkdf(SEED, SALT, b"", 64)
    root_key, root_cc = root[:32], root[32:]
    out.append("seed %s" % SEED.hex())
    out.append("root_key %s" % root_key.hex())
    out.append("root_chain_code %s" % root_cc.hex())
    for i in (0, 1, 2, 100, 101):
        k, c = chain(root_key, root_cc, i)
        out.append("chain %d %s %s" % (i, k.hex(), c.hex()))
    net = ed25519.Ed25519PrivateKey.from_private_bytes(chain(root_key, root_cc, 1)[0])
    out.append("net_puk %s" % net.public_key().public_bytes(*RAW).hex())
    dh_prk = chain(root_key, root_cc, 2)[0]
    dh = x25519.X25519PrivateKey.from_private_bytes(dh_prk)
    out.append("dh_prk %s" % dh_prk.hex())
    out.append("dh_puk %s" % dh.public_key().public_bytes(*RAW).hex())
    words = mnemonic(SEED)
    out.append("mnemonic %s" % words)
    bip39 = hashlib.pbkdf2_hmac("sha512", words.encode(), b"mnemonic", 2048, 64)
    I = hmac.new(b"Bitcoin seed", bip39, hashlib.sha512).digest()
    k, c = int.from_bytes(I[:32], "big"), I[32:]
    out.append("master %s" % k.to_bytes(32, "big").hex())
    H = 0x80000000
    for label, path in (("chain_coin", [44 + H, 733 + H, H, 0, 0]), ("btc44", [44 + H, H, H, 0, 0])):
        kk, cc = k, c
        text = "m"
        for depth, n in enumerate(path):
            kk, cc = child(kk, cc, n)
            text += "/%d%s" % (n, "'" if depth < 3 else "")
        ed = ed25519.Ed25519PrivateKey.from_private_bytes(kk.to_bytes(32, "big"))
        out.append("path %s %s %s %s" % (label, text, kk.to_bytes(32, "big").hex(),
                                         ed.public_key().public_bytes(*RAW).hex()))
    open(os.path.join(HERE, "wallet_vectors.txt"), "w").write("\n".join(out) + "\n")
    print("\n".join(out))


main()
