#!/usr/bin/python3
# Independent bytes of chain transactions, made with hashlib's SHA3-256,
# python3-nacl's Ed25519 and pycryptodomex's RIPEMD-160 (run:
# /usr/bin/python3 tx_vectors.py; it rewrites tx_vectors.inc beside it).
# The protobuf encoding is written out by hand here, field by field.
import base64, hashlib, json, os

import nacl.signing
from Cryptodome.Hash import RIPEMD160, keccak

HERE = os.path.dirname(os.path.abspath(__file__))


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


def fld_u64(num, v):
    return b"" if v == 0 else varint(num << 3) + varint(v)


def fld_bytes(num, b):
    return b"" if len(b) == 0 else varint((num << 3) | 2) + varint(len(b)) + b


def fld_msg(num, b):  # a present record is written even when empty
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


def build_addr(pre, puk):
    h = RIPEMD160.new(hashlib.sha256(puk).digest()).digest()
    check = hashlib.sha256(hashlib.sha256(pre + h).digest()).digest()[:4]
    return pre + h + check + bytes([len(pre)])


def addr_text(a):
    n = a[-1]
    return a[:n].decode() + b58(a[n:-1]) + b58(a[-1:])


class Tx:
    def __init__(self, typ, vin_total, vins, vout_total, vouts, gas, lock, payload=b"", comment=b"", own=b"", own_proto=None):
        # own: the class's fields as they follow the common bytes; own_proto:
        # the class record's fields after field 1 (None: the pay record, with
        # the outputs' domain fields and GasUsed).
        self.own, self.own_proto = own, own_proto
        self.typ, self.vin_total, self.vins = typ, vin_total, vins
        self.vout_total, self.vouts = vout_total, vouts
        self.gas, self.lock, self.payload, self.comment = gas, lock, payload, comment

    def vout_ser(self, v):
        value, addr, frozen, domain, dtype = v
        return u64(value) + addr + u64(frozen) + u64(dtype) + domain

    def sign_ser(self, i):
        if i > len(self.vins):
            return None
        out = u64(self.typ) + u64(self.vin_total) + u64(i) + u64(self.vout_total)
        for v in self.vouts:
            out += self.vout_ser(v)
        return out + u64(self.gas) + u64(self.lock) + self.payload + self.comment + self.own

    def serialize(self):
        out = u64(self.typ) + u64(self.vin_total)
        for puk, sign, nonce in self.vins:
            out += puk + sign + nonce_bytes(nonce)
        out += u64(self.vout_total)
        for v in self.vouts:
            out += self.vout_ser(v)
        return out + u64(self.gas) + u64(self.lock) + self.payload + self.comment + self.own

    def txid(self):
        return u64(self.typ) + hashlib.sha3_256(self.serialize()).digest()

    def proto(self, txid):
        b = fld_bytes(1, txid) + fld_u64(2, self.typ) + fld_u64(3, self.vin_total)
        for puk, sign, nonce in self.vins:
            b += fld_msg(4, fld_bytes(1, puk) + fld_bytes(2, sign) + fld_bytes(3, nonce_bytes(nonce)))
        b += fld_u64(5, self.vout_total)
        for value, addr, frozen, domain, dtype in self.vouts:
            short = self.own_proto is not None
            b += fld_msg(6, fld_u64(1, value) + fld_bytes(2, addr) + fld_u64(3, frozen) +
                         (b"" if short else fld_bytes(4, domain) + fld_u64(5, dtype)))
        b += fld_u64(7, self.gas) + fld_u64(8, self.lock) + fld_bytes(9, self.payload) + fld_bytes(12, self.comment)
        return fld_msg(1, b) + (self.own_proto or b"")


def signed(tx, key):
    puk = bytes(key.verify_key)
    sig = key.sign(tx.sign_ser(0)).signature
    tx.vins = [(puk, sig, tx.vins[0][2])]
    return tx


def row(name, tx, key_seed):
    txid = tx.txid()
    s = [tx.sign_ser(i) for i in range(3)]
    h = lambda b: '"' + b.hex() + '"' if b is not None else "nullptr"
    return (f'    {{"{name}", "{key_seed.hex()}", {h(tx.serialize())}, "{txid.hex()}",\n'
            f'     {h(s[0])}, {h(s[1])}, {h(s[2])}, "{tx.proto(txid).hex()}",\n'
            f'     "{base64.b64encode(tx.proto(txid)).decode()}"}},')


L = 2**252 + 27742317777372353535851937790883648493
RFC8032_1_SIG = bytes.fromhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")


def sodium_verify(puk, msg, sig):
    try:
        nacl.signing.VerifyKey(puk).verify(msg, sig)
        return True
    except Exception:
        return False


def verifier_rows():
    # (name, public key, message, signature); RFC 8032 section 7.1 tests 1-3
    # from their secret keys, then the edge cases.
    out = []
    keys = {}
    for name, sk, msg in (("rfc8032 test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", ""),
                          ("rfc8032 test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72"),
                          ("rfc8032 test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82")):
        k = nacl.signing.SigningKey(bytes.fromhex(sk))
        m = bytes.fromhex(msg)
        keys[name] = (bytes(k.verify_key), m, k.sign(m).signature)
        out.append((name,) + keys[name])
    assert keys["rfc8032 test 1"][2] == RFC8032_1_SIG
    puk, m, sig = keys["rfc8032 test 1"]
    s = int.from_bytes(sig[32:], "little")
    out.append(("S + L (non-canonical S)", puk, m, sig[:32] + (s + L).to_bytes(32, "little")))
    out.append(("S = L", puk, m, sig[:32] + L.to_bytes(32, "little")))
    out.append(("flipped signature bit", puk, m, bytes([sig[0] ^ 1]) + sig[1:]))
    out.append(("other message", puk, b"x", sig))
    ident = b"\x01" + b"\x00" * 31
    out.append(("small-order key, identity R, S 0", ident, b"any", ident + b"\x00" * 32))
    p = 2**255 - 19
    noncanon = (p + 1).to_bytes(32, "little")  # y = 1 written as p + 1
    out.append(("non-canonical small-order key", noncanon, b"any", ident + b"\x00" * 32))
    out.append(("31-byte key", puk[:31], m, sig))
    out.append(("33-byte key", puk + b"\x00", m, sig))
    out.append(("63-byte signature", puk, m, sig[:63]))
    return [(n, pk, mm, sg, sodium_verify(pk, mm, sg) if len(pk) == 32 and len(sg) == 64 else False)
            for n, pk, mm, sg in out]


HEAD_JSON = {}


def head_row(name, key, ghg):
    # Height 7, group height 3, growth ghg, two ids, time 1700000001, one extra signature.
    prev, merkle = b"\x21" * 32, b"\x22" * 32
    txs = [u64(4) + b"\x31" * 32, u64(1) + b"\x32" * 32]
    witness = build_addr(b"IM", bytes(key.verify_key))
    ext = [b"\x55" * 64]
    ser = u64(7) + u64(3) + (u64(ghg) if ghg else b"") + prev + u64(len(txs)) + merkle + b"".join(txs) + \
        u64(1700000001) + witness + b"".join(ext)
    h = hashlib.sha3_256(ser).digest()
    sig = key.sign(ser).signature
    proto = (fld_bytes(1, h) + fld_u64(2, 7) + fld_u64(3, 3) + fld_u64(4, ghg) + fld_bytes(5, prev) +
             fld_bytes(6, b"\x23" * 32) + fld_u64(7, len(txs)) + fld_bytes(8, merkle) +
             b"".join(fld_msg(9, t) for t in txs) + fld_u64(10, 1700000001) + fld_bytes(11, witness) +
             fld_bytes(12, sig) + b"".join(fld_msg(13, e) for e in ext))
    b64 = lambda b: base64.b64encode(b).decode()
    HEAD_JSON[name] = json.dumps({"H": b64(h), "Ht": 7, "GH": 3, "GHG": ghg, "Pbh": b64(prev), "Nbh": b64(b"\x23" * 32),
                                  "NTx": len(txs), "M": b64(merkle), "Tx": [b64(t) for t in txs], "T": 1700000001,
                                  "W": b64(witness), "s": b64(sig), "Es": [b64(e) for e in ext]},
                                 separators=(",", ":"))
    return f'    {{"{name}", {ghg}, "{ser.hex()}", "{h.hex()}", "{sig.hex()}", "{proto.hex()}"}},'


def bloom_of(values):
    b = bytearray(256)
    for v in values:
        d = keccak.new(digest_bits=256, data=v).digest()
        for k in (0, 2, 4):
            bit = ((d[k] << 8) | d[k + 1]) & 2047
            b[255 - bit // 8] |= 1 << (bit % 8)
    return bytes(b)


def fld_i64(num, v):  # a signed varint field: negative values take ten bytes
    return fld_u64(num, v % (1 << 64))


def base_record(t, txid, domains=True, gas_used=0, block_hash=b""):
    # Field 1 of a class record, written as the record's class writes it.
    b = fld_bytes(1, txid) + fld_u64(2, t.typ) + fld_u64(3, t.vin_total)
    for puk, sign, nonce in t.vins:
        b += fld_msg(4, fld_bytes(1, puk) + fld_bytes(2, sign) + fld_bytes(3, nonce_bytes(nonce)))
    b += fld_u64(5, t.vout_total)
    for value, addr, frozen, domain, dtype in t.vouts:
        b += fld_msg(6, fld_u64(1, value) + fld_bytes(2, addr) + fld_u64(3, frozen) +
                     (fld_bytes(4, domain) + fld_u64(5, dtype) if domains else b""))
    b += fld_u64(7, t.gas) + fld_u64(8, t.lock) + fld_bytes(9, t.payload) + fld_bytes(10, block_hash)
    b += fld_u64(11, gas_used) + fld_bytes(12, t.comment)
    return fld_msg(1, b)


def decode_rows(me, other):
    # Records of the classes decoded field by field: the record as it comes
    # (with every common field, output domains and GasUsed), the bytes of the
    # decoded transaction (id, signed bytes of inputs 0, 1, 2) and the record
    # the decoded transaction writes back.
    vins = [(b"\x11" * 32, b"\x12" * 64, 5)]
    vouts = [(1000, other, 50, b"dom.im", 2), (20, me, 0, b"", 0)]
    bh = b"\x33" * 32
    puk_w, src, abi = b"\x41" * 32, b"\x1f\x8bsrc", b"[abi]"
    members = [(b"\x51" * 32, b"\x52" * 64, 4), (b"\x53" * 32, b"", 0)]
    netids, nmh, amh = [b"\x44" * 20, b"\x45" * 20], b"\x46" * 32, b"\x47" * 32
    rows = []

    def members_rec(num):
        return b"".join(fld_msg(num, fld_bytes(1, p) + fld_bytes(2, s) + fld_bytes(3, nonce_bytes(n)))
                        for p, s, n in members)

    def members_short(num):  # written back without nonces
        return b"".join(fld_msg(num, fld_bytes(1, p) + fld_bytes(2, s)) for p, s, n in members)

    def vin_view(puk, sign, nonce):
        return {"addr": addr_text(build_addr(b"IM", puk)), "puk": puk.hex(), "n": str(nonce), "sign": sign.hex()}

    def view(t, txid, own_view, payload_hex=False):
        v = {"hash": txid.hex(), "type": t.typ, "vin_total": t.vin_total, "vin": [vin_view(*x) for x in t.vins],
             "vout_total": t.vout_total,
             "vout": [{"value": x[0], "address": addr_text(x[1]), "frozen_height": x[2]} for x in t.vouts],
             "gas": t.gas, "lock_height": t.lock, "payload": t.payload.hex() if payload_hex else t.payload.decode(),
             "blockhash": bh.hex(), "timestamp": 0, "reward": 0, "comment": t.comment.decode()}
        v.update(own_view)
        return json.dumps(v, separators=(",", ":"))

    def add(name, typ, own, own_sign, rec_own, back_own, domains_back=True, gas_used_back=True,
            multsign=False, sign_index0=False, carried=None, own_view={}, payload_hex=False):
        t = Tx(typ, 1, vins, 2, vouts, 9, 400, b"pl", b"cm", own=own)
        fresh = t.txid()
        txid = carried or fresh
        record = base_record(t, txid, True, 77, bh) + rec_own
        back = base_record(t, txid, domains_back, 77 if gas_used_back else 0, bh) + back_own
        t.own = own_sign
        if multsign:
            t.own = b""
            s = [t.sign_ser(0) + own_sign + u64(i) for i in range(3)]
        elif sign_index0:
            s = [t.sign_ser(0)] * 3
        else:
            s = [t.sign_ser(i) for i in range(3)]
        h = lambda b: '"' + b.hex() + '"' if b is not None else "nullptr"
        t.own = own
        js = view(t, txid, own_view, payload_hex).replace("\\", "\\\\").replace('"', '\\"')
        rows.append(f'    {{"{name}", {typ}, "{record.hex()}", "{t.serialize().hex()}", "{txid.hex()}", '
                    f'"{fresh.hex()}",\n     {h(s[0])}, {h(s[1])}, {h(s[2])}, "{back.hex()}",\n     "{js}"}},')

    # 2: Rate 70000 is cut to 4464 (16 bits); outputs written back without domains.
    add("deposit in", 2, puk_w + (4464).to_bytes(2, "little"), puk_w + (4464).to_bytes(2, "little"),
        fld_bytes(2, puk_w) + fld_u64(3, 70000), fld_bytes(2, puk_w) + fld_u64(3, 4464), domains_back=False,
        own_view={"puk": puk_w.hex()})
    # 3: no own fields; an id carried that is not the hash of the content stays.
    add("deposit out", 3, b"", b"", b"", b"", carried=u64(3) + b"\xaa" * 32)
    # 7: VoteType 65537 -> 1, Rate 70000 -> 4464, VoteAddr read by nobody and never written.
    add("vote in", 7, other + u16(1) + u16(4464), other + u16(1) + u16(4464),
        fld_bytes(2, other) + fld_u64(3, 65537) + fld_bytes(4, me) + fld_u64(5, 70000),
        fld_bytes(2, other) + fld_u64(3, 1) + fld_u64(5, 4464),
        own_view={"vote": addr_text(other), "votetype": 1, "rate": 4464})
    add("vote out", 8, other + u16(2), other + u16(2),
        fld_bytes(2, other) + fld_u64(3, 65538) + fld_bytes(4, me), fld_bytes(2, other) + fld_u64(3, 2),
        own_view={"vote": addr_text(other), "votetype": 2})
    add("vote reward", 16, u64(100) + u64(200), u64(100) + u64(200),
        fld_u64(2, 100) + fld_u64(3, 200), fld_u64(2, 100) + fld_u64(3, 200),
        own_view={"StartHeight": 100, "EndHeight": 200})
    # 20: the ABI is not in the id; the common signed bytes carry none of the fields.
    c_own = b"call" + src + u64(1) + u64(3)
    c_rec = fld_bytes(2, b"call") + fld_bytes(3, src) + fld_u64(4, 1) + fld_u64(5, 3) + fld_bytes(6, abi)
    add("contract", 20, c_own, b"", c_rec, c_rec, payload_hex=True,
        own_view={"action": "call", "gas_used": 0, "gas_price": 3})
    # 44: RandNum 258 as 01 02; members' keys in the id, their nonces not written back.
    m_own = other + b"\x01\x02" + b"".join(p for p, s, n in members)
    add("multsign addr", 44, m_own, m_own,
        fld_bytes(2, other) + fld_bytes(3, b"\x01\x02") + members_rec(4),
        fld_bytes(2, other) + fld_bytes(3, b"\x01\x02") + members_short(4),
        domains_back=False, gas_used_back=False, multsign=True,
        own_view={"mult_address": addr_text(other),
                  "mult_puk": b58(hashlib.sha256(b"\x01\x02" + b"".join(p for p, s, n in members)).digest()),
                  "mult_vins": [vin_view(*m) for m in members]})
    p_own = other + b"".join(p for p, s, n in members)
    add("multsign pay", 45, p_own, p_own, fld_bytes(2, other) + members_rec(3),
        fld_bytes(2, other) + members_short(3), domains_back=False, gas_used_back=False, multsign=True,
        own_view={"mult_address": addr_text(other), "mult_vins": [vin_view(*m) for m in members]})
    for label, action in (("multsign name", 3), ("multsign name, negative action", -2)):
        n_own = p_own + b"alice" + b"".join(netids) + nmh + me + amh + u64(action)
        n_rec = (fld_bytes(4, b"alice") + b"".join(fld_bytes(5, x) for x in netids) + fld_bytes(6, nmh) +
                 fld_bytes(7, me) + fld_bytes(8, amh) + fld_i64(9, action))
        add(label, 46, n_own, n_own, fld_bytes(2, other) + members_rec(3) + n_rec,
            fld_bytes(2, other) + members_short(3) + n_rec, domains_back=False, gas_used_back=False,
            multsign=True,
            own_view={"mult_address": addr_text(other), "mult_vins": [vin_view(*m) for m in members],
                      "account": "alice", "netids": [b58(x) for x in netids], "netids_merkle_hash": nmh.hex(),
                      "addrcoins": [addr_text(me)], "addrcoins_merkle_hash": amh.hex(),
                      "name_action_type": action})
    # 47: every index signs input 0's bytes; domains kept by decoding, dropped when written back.
    f_own = me + u64(5000000000)
    add("free gas deposit", 47, f_own, f_own, fld_u64(2, 5000000000) + fld_bytes(3, me),
        fld_u64(2, 5000000000) + fld_bytes(3, me), domains_back=False, sign_index0=True,
        own_view={"deposit_address": addr_text(me), "deposit": 5000000000})
    return rows


def u16(v):
    return v.to_bytes(2, "little")


def main():
    seed = bytes(range(32))
    key = nacl.signing.SigningKey(seed)
    puk = bytes(key.verify_key)
    pre = b"IM"
    me = build_addr(pre, puk)
    other = build_addr(pre, b"\x01" * 32)
    rows = []
    # The wallet's road: nonce 6 + 1, lock height 1000 + 300, one output.
    rows.append(row("wallet", signed(Tx(4, 1, [(b"", b"", 7)], 1, [(123456789, other, 0, b"", 0)], 500, 1300), key), seed))
    # Nonce 256, two outputs (change back to the sender, frozen and domain fields), payload and comment.
    rows.append(row("change", signed(Tx(4, 1, [(b"", b"", 256)], 2, [
        (1000, other, 1700000000, b"bob.im", 3), (250, me, 0, b"", 0)], 10, 99, b"abc", b"memo"), key), seed))
    # Declared totals that differ from the lists, no outputs.
    rows.append(row("totals", signed(Tx(4, 3, [(b"", b"", 1)], 5, [], 0, 0), key), seed))
    # A reward: no nonce, two outputs (domain fields are not in its record), AllReward 777.
    rows.append(row("reward", signed(Tx(1, 1, [(b"", b"", 0)], 2, [
        (500, me, 0, b"x.im", 2), (277, other, 0, b"", 0)], 0, 0, own=u64(777), own_proto=fld_u64(2, 777)), key), seed))
    # An NFT: nonce 3, no outputs, its five fields.
    nft = [b"\x09" * 8, other, b"Name", b"SYM", b"ipfs://r"]
    rows.append(row("nft", signed(Tx(17, 1, [(b"", b"", 3)], 0, [], 20, 40, own=b"".join(nft),
                                     own_proto=b"".join(fld_bytes(2 + k, nft[k]) for k in range(5))), key), seed))
    with open(os.path.join(HERE, "tx_vectors.inc"), "w") as f:
        f.write("// Generated by tx_vectors.py. Do not edit.\n")
        f.write(f'constexpr std::string_view kVecAddrMe = "{me.hex()}";\n')
        f.write(f'constexpr std::string_view kVecAddrMeText = "{addr_text(me)}";\n')
        f.write(f'constexpr std::string_view kVecAddrOther = "{other.hex()}";\n')
        f.write("constexpr TxVector kTxVectors[] = {\n" + "\n".join(rows) + "\n};\n")
        f.write("// name, class, record, Serialize, carried id, id of the content, signed bytes 0/1/2, record written back,\n"
                "// JSON view\n")
        f.write("constexpr DecodeVector kDecodeVectors[] = {\n" + "\n".join(decode_rows(me, other)) + "\n};\n")
        f.write("constexpr HeadVector kHeadVectors[] = {\n" + head_row("no growth", key, 0) + "\n" +
                head_row("growth 1", key, 1) + "\n};\n")
        f.write("// The head of growth 1 as JSON (byte strings in Base64).\n")
        f.write("constexpr std::string_view kHeadJson = R\"(" + HEAD_JSON["growth 1"] + ")\";\n")
        # One event: its contract address and topic, its only event_data left out.
        f.write(f'constexpr std::string_view kBloomAddrText = "{addr_text(other)}";\n')
        f.write(f'constexpr std::string_view kBloomOne = "{bloom_of([other, b"Transfer"]).hex()}";\n')
        f.write(f'constexpr std::string_view kBloomTwo = "{bloom_of([other, b"Transfer", b"d1"]).hex()}";\n')
        f.write("// name, key, message, signature, libsodium's answer\n")
        f.write("constexpr VerifierVector kVerifierVectors[] = {\n")
        for n, pk, mm, sg, ok in verifier_rows():
            f.write(f'    {{"{n}", "{pk.hex()}", "{mm.hex()}", "{sg.hex()}", {"true" if ok else "false"}}},\n')
        f.write("};\n")


if __name__ == "__main__":
    main()
