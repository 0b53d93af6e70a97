#!/usr/bin/python3
# Independent Solana transfer bytes: the legacy message written out by hand
# from the published transaction layout, Ed25519 from python3-nacl, Base58
# and Base64 by hand / the standard library. sign_test.cpp pastes the
# printed values.
import base64

import nacl.signing

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(b):
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + s


def shortvec(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def message(payer, to, blockhash, lamports):
    keys = [payer] if to == payer else [payer, to]
    keys.append(bytes(32))  # the system program
    program = len(keys) - 1
    data = (2).to_bytes(4, "little") + lamports.to_bytes(8, "little")
    ix = bytes([program]) + shortvec(2) + bytes([0, keys.index(to)]) + shortvec(len(data)) + data
    return bytes([1, 0, 1]) + shortvec(len(keys)) + b"".join(keys) + blockhash + shortvec(1) + ix


def row(name, seed, to, blockhash, lamports):
    sk = nacl.signing.SigningKey(seed)
    payer = bytes(sk.verify_key)
    if to is None:
        to = payer
    msg = message(payer, to, blockhash, lamports)
    sig = sk.sign(msg).signature
    sk.verify_key.verify(msg, sig)
    tx = shortvec(1) + sig + msg
    print(name)
    print("  key", b58(seed + payer))
    print("  payer", b58(payer))
    print("  to", b58(to))
    print("  blockhash", b58(blockhash))
    print("  lamports", lamports)
    print("  message", msg.hex())
    print("  tx", base64.b64encode(tx).decode())
    print("  id", b58(sig))


def refused_keys(seed):
    # 64-byte keys whose second half is not the seed's public key.
    pub = bytes(nacl.signing.SigningKey(seed).verify_key)
    other = bytes(nacl.signing.SigningKey(bytes(range(2, 34))).verify_key)
    print("refused keys")
    print("  public half of another seed", b58(seed + other))
    print("  last bit of the public half flipped", b58(seed + pub[:31] + bytes([pub[31] ^ 0x80])))
    print("  first bit of the public half flipped", b58(seed + bytes([pub[0] ^ 1]) + pub[1:]))
    print("  halves swapped", b58(pub + seed))


def main():
    seed = bytes(range(1, 33))
    to = bytes([0x35] * 32)
    blockhash = bytes(range(0xA0, 0xC0))
    row("transfer", seed, to, blockhash, 500000000)
    row("self", seed, None, blockhash, 0)
    row("max", seed, to, bytes(32), 2**64 - 1)
    refused_keys(seed)


main()
