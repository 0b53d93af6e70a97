#!/usr/bin/python3
# Independent bytes of the six L2 transaction classes, made with hashlib's
# SHA3-256, python3-nacl's Ed25519 and pycryptodomex's RIPEMD-160 (run:
# /usr/bin/python3 tx_vectors.py; it rewrites tx_vectors.inc beside it).
# The protobuf records are written out by hand here, field by field; every
# signature is verified again with python3-cryptography.
import base64, hashlib, json, os

import nacl.signing
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from Cryptodome.Hash import RIPEMD160

HERE = os.path.dirname(os.path.abspath(__file__))
PRE = b"XDD"


def u64(v):
    return (v % (1 << 64)).to_bytes(8, "little")


def nonce_bytes(n):
    return b"" if n == 0 else n.to_bytes((n.bit_length() + 7) // 8, "big")


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def f_u64(num, v):
    return b"" if v == 0 else varint(num << 3) + varint(v)


def f_bytes(num, b):
    return b"" if len(b) == 0 else varint((num << 3) | 2) + varint(len(b)) + b


def f_msg(num, b):  # a present record is written even when empty
    return varint((num << 3) | 2) + varint(len(b)) + b


def b58(b):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = alphabet[r] + s
    for c in b:
        if c:
            break
        s = "1" + s
    return s


def build_addr(puk):
    h = RIPEMD160.new(hashlib.sha256(puk).digest()).digest()
    check = hashlib.sha256(hashlib.sha256(PRE + h).digest()).digest()[:4]
    return PRE + h + check + bytes([len(PRE)])


def addr_text(a):
    n = a[-1]
    return a[:n].decode() + b58(a[n:-1]) + b58(a[-1:])


KEY = nacl.signing.SigningKey(bytes([7]) * 32)
PUK = bytes(KEY.verify_key)
OTHER = nacl.signing.SigningKey(bytes([9]) * 32)
ADDR_ME = build_addr(PUK)
ADDR_OTHER = build_addr(bytes(OTHER.verify_key))


class Tx:
    # vins: (puk, nonce); vouts: (value, addr, frozen, domain, dtype).
    # own: the class's fields after the common bytes of the id; own_sign:
    # after the common signed bytes.
    def __init__(self, typ, vin_total, vins, vout_total, vouts, gas, lock, payload=b"", own=b"", own_sign=b""):
        self.typ, self.vin_total, self.vins = typ, vin_total, [list(v) + [b""] for v in vins]
        self.vout_total, self.vouts = vout_total, vouts
        self.gas, self.lock, self.payload = gas, lock, payload
        self.own, self.own_sign = own, own_sign

    def vout_ser(self, v):
        value, addr, frozen, domain, dtype = v
        return u64(value) + addr + u64(frozen) + u64(dtype) + domain

    def sign_ser(self, i):
        if i > len(self.vins):
            return None
        out = u64(self.typ) + u64(self.vin_total) + u64(i) + u64(self.vout_total)
        for v in self.vouts:
            out += self.vout_ser(v)
        return out + u64(self.gas) + u64(self.lock) + self.payload + self.own_sign

    def serialize(self):
        out = u64(self.typ) + u64(self.vin_total)
        for puk, nonce, sign in self.vins:
            out += puk + sign + nonce_bytes(nonce)
        out += u64(self.vout_total)
        for v in self.vouts:
            out += self.vout_ser(v)
        return out + u64(self.gas) + u64(self.lock) + self.payload + self.own

    def txid(self):
        return u64(self.typ) + hashlib.sha3_256(self.serialize()).digest()

    def base(self, txid, short=False):
        b = f_bytes(1, txid) + f_u64(2, self.typ) + f_u64(3, self.vin_total)
        for puk, nonce, sign in self.vins:
            b += f_msg(4, f_bytes(1, puk) + f_bytes(2, sign) + f_bytes(3, nonce_bytes(nonce)))
        b += f_u64(5, self.vout_total)
        for value, addr, frozen, domain, dtype in self.vouts:
            b += f_msg(6, f_u64(1, value) + f_bytes(2, addr) + f_u64(3, frozen) +
                       (b"" if short else f_bytes(4, domain) + f_u64(5, dtype)))
        return b + f_u64(7, self.gas) + f_u64(8, self.lock) + f_bytes(9, self.payload)


def sign(tx, key=KEY):
    sig = key.sign(tx.sign_ser(0)).signature
    Ed25519PublicKey.from_public_bytes(bytes(key.verify_key)).verify(sig, tx.sign_ser(0))  # raises if not
    tx.vins[0][2] = sig
    return sig


rows = []


def row(name, tx, proto, signed=True):
    sign0 = tx.sign_ser(0)
    sig = sign(tx) if signed else b""
    txid = tx.txid()
    if proto is None:
        proto = lambda t, i: f_msg(1, t.base(i))
    rec = proto(tx, txid)
    pay_form = base64.b64encode(f_msg(1, tx.base(txid))).decode()
    rows.append((name, tx.typ, sign0, sig, tx.serialize(), txid, rec, pay_form))


# pay: a second output with frozen height and domain, a payload
row("pay", Tx(4, 1, [(PUK, 5)], 2, [(1000, ADDR_OTHER, 0, b"", 0), (7, ADDR_ME, 3, b"d.im", 2)], 10, 500, b"hi"), None)
# reward: no nonce, a zero second output
row("reward", Tx(1, 1, [(PUK, 0)], 2, [(500, ADDR_ME, 0, b"", 0), (0, ADDR_OTHER, 0, b"", 0)], 0, 9), None)
# NFT: no outputs; the record has no domains and no GasUsed
NFT = bytes([9]) * 8 + ADDR_OTHER + b"Name" + b"SYM" + b"ipfs://r"
row("nft", Tx(17, 1, [(PUK, 3)], 0, [], 7, 40, b"", NFT, NFT),
    lambda t, i: f_msg(1, t.base(i, True)) + f_bytes(2, bytes([9]) * 8) + f_bytes(3, ADDR_OTHER) +
    f_bytes(4, b"Name") + f_bytes(5, b"SYM") + f_bytes(6, b"ipfs://r"))
# contract: the ABI is signed but not hashed
row("contract", Tx(20, 1, [(PUK, 9)], 1, [(10, ADDR_OTHER, 0, b"", 0)], 3, 77, b"\x60\x80",
                   b"call" + b"\x1f\x8bsrc" + u64(1) + u64(5), b"call" + b"\x1f\x8bsrc" + b"[abi]" + u64(1) + u64(5)),
    lambda t, i: f_msg(1, t.base(i)) + f_bytes(2, b"call") + f_bytes(3, b"\x1f\x8bsrc") + f_u64(4, 1) + f_u64(5, 5) +
    f_bytes(6, b"[abi]"))
# deposit: self-signed, no nonce
row("deposit", Tx(100, 1, [(PUK, 0)], 1, [(50, ADDR_ME, 0, b"", 0)], 0, 12, b"\x01\x02"), None)
# delayed: nothing signed
row("delayed", Tx(102, 1, [(PUK, 0)], 1, [(0, ADDR_OTHER, 0, b"", 0)], 0, 0), None, signed=False)


def h(b):
    return '"' + b.hex() + '"'


# Views: the pay row's view, and the record JSON of a pay whose nonce is 2^70.
pay = rows[0]
view_pay = {
    "hash": pay[5].hex(), "type": 4, "vin_total": 1,
    "vin": [{"addr": addr_text(ADDR_ME), "puk": PUK.hex(), "n": "5", "sign": pay[3].hex()}],
    "vout_total": 2,
    "vout": [{"value": 1000, "address": addr_text(ADDR_OTHER), "frozen_height": 0},
             {"value": 7, "address": addr_text(ADDR_ME), "frozen_height": 3}],
    "gas": 10, "lock_height": 500, "payload": "hi", "blockhash": "", "timestamp": 0, "reward": 0,
}
b64 = lambda b: base64.b64encode(b).decode()
big = 1 << 70
record_json = (
    '{"h":"","t":4,"vin_t":1,"vin":[{"puk":"%s","n":%d,"sign":""}],"vot_t":1,'
    '"vot":[{"value":1,"address":"%s","frozen_height":0,"domain":"%s","domain_type":2}],'
    '"g":0,"l_h":0,"p":"%s","bh":"","GasUsed":3}' % (b64(PUK), big, b64(ADDR_OTHER), b64(b"d.im"), b64(b"\xff\x00"))
)
json.loads(record_json)  # well formed

with open(os.path.join(HERE, "tx_vectors.inc"), "w") as f:
    f.write("// Generated by tx_vectors.py. Do not edit.\n")
    f.write("constexpr std::string_view kVecPuk = %s;\n" % h(PUK))
    f.write("constexpr std::string_view kVecPrk = %s;\n" % h(bytes(KEY) + PUK))
    f.write("constexpr std::string_view kVecAddrMe = %s;\n" % h(ADDR_ME))
    f.write("constexpr std::string_view kVecAddrMeText = %s;\n" % json.dumps(addr_text(ADDR_ME)))
    f.write("constexpr std::string_view kVecAddrOther = %s;\n" % h(ADDR_OTHER))
    f.write("// name, class, signed bytes of input 0, signature, Serialize, id, record, Base64 of the pay form\n")
    f.write("constexpr L2TxVector kL2TxVectors[] = {\n")
    for name, typ, s0, sig, ser, txid, rec, pay_form in rows:
        f.write("    {%s, %d, %s, %s,\n     %s,\n     %s, %s,\n     %s},\n" %
                (json.dumps(name), typ, h(s0), h(sig), h(ser), h(txid), h(rec), json.dumps(pay_form)))
    f.write("};\n")
    f.write("constexpr std::string_view kVecPayView = R\"(%s)\";\n" % json.dumps(view_pay, separators=(",", ":")))
    f.write("constexpr std::string_view kVecBigNonceJson = R\"(%s)\";\n" % record_json)
print("wrote", len(rows), "rows")
