#!/usr/bin/python3
# Reward-contract answers for a witness's community and light-node lists,
# encoded with the ABI encoder of ../evm/abi/testdata/abi_vectors.py, and
# the chain addresses they convert to, built with hashlib (run:
# /usr/bin/python3 witness_score_vectors.py; it rewrites
# witness_score_vectors.inc beside it).
import contextlib
import hashlib
import io
import os
import sys

from Cryptodome.Hash import RIPEMD160

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../evm/abi/testdata"))
with contextlib.redirect_stdout(io.StringIO()):
    import abi_vectors as av  # noqa: E402

PRE = b"IM"
COMM = "(address,address,uint256,string,uint256,uint256)"
LIGHT = "(address,address,uint256,uint256,string,uint256,string)"


def a20(last):
    return b"\0" * 19 + bytes([last])


def chain_addr(h):
    check = hashlib.sha256(hashlib.sha256(PRE + h).digest()).digest()[:4]
    return PRE + h + check + bytes([len(PRE)])


def ret(t, v):
    return av.enc_seq([av.parse(t)], [v])


def word(v):
    return v.to_bytes(32, "big")


def main():
    puk = bytes(range(0x20, 0x40))
    w20 = RIPEMD160.new(hashlib.sha256(puk).digest()).digest()
    # Contract order is not address order; amounts above 2^64 keep their
    # low 64 bits.
    c_a, c_b = a20(0xc9), a20(0xc1)
    l_a, l_b, l_c = a20(0xd9), a20(0xd1), a20(0xd5)
    comms = ret(COMM + "[]", [
        (c_a, w20, 500, "first", (1 << 64) + 7, 9),
        (c_b, w20, (1 << 256) - 1, "second", 300, 10),
    ])
    lights_a = ret(LIGHT + "[]", [
        (l_a, c_a, 11, 100, "first", 9, "la"),
        (l_b, c_a, (5 << 64) + 12, 101, "first", 9, "lb"),
    ])
    lights_b = ret(LIGHT + "[]", [(l_c, c_b, 13, 102, "second", 10, "lc")])
    rows = [
        ("kScorePuk", puk),
        ("kScoreWitness20", w20),
        ("kScoreWitnessAddr", chain_addr(w20)),
        ("kScoreCommA20", c_a), ("kScoreCommAAddr", chain_addr(c_a)),
        ("kScoreCommB20", c_b), ("kScoreCommBAddr", chain_addr(c_b)),
        ("kScoreLightAAddr", chain_addr(l_a)),
        ("kScoreLightBAddr", chain_addr(l_b)),
        ("kScoreLightCAddr", chain_addr(l_c)),
        ("kScoreSelCommunities", av.call("getCommunityListByWit", ["address"], [w20])[:4]),
        ("kScoreSelLights", av.call("getLightListByC", ["address"], [c_a])[:4]),
        ("kScoreCommunitiesAnswer", comms),
        ("kScoreLightsAAnswer", lights_a),
        ("kScoreLightsBAnswer", lights_b),
    ]
    out = ["// Made by witness_score_vectors.py; do not edit. Hex strings."]
    for name, b in rows:
        out.append(f'inline constexpr std::string_view {name} = "{b.hex()}";')
    with open(os.path.join(HERE, "witness_score_vectors.inc"), "w") as f:
        f.write("\n".join(out) + "\n")


main()
