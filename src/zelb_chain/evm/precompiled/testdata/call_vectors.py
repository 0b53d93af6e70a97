#!/usr/bin/python3
"""Call data and contract answers for the built-in contracts' tests, with
the ABI encoder of ../../abi/testdata/abi_vectors.py (written from
Ethereum's published encoding) and pycryptodome's Keccak-256. Each line:
name and hex.

  ./call_vectors.py > call_vectors.txt
"""
import contextlib
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../abi/testdata"))
with contextlib.redirect_stdout(io.StringIO()):
    import abi_vectors as av  # noqa: E402


def a20(last):
    return b"\0" * 19 + bytes([last])


def ret(types, values):
    return av.enc_seq([av.parse(t) for t in types], values)


LIGHT = "(address,address,uint256,uint256,string,uint256,string)"
COMM = "(address,address,uint256,string,uint256,uint256)"
ZERO = b"\0" * 20
OUT = [
    ("distribute", av.call("distribute", ["address[]", "uint256", "uint256"], [[a20(0x31), a20(0x32)], 2, 1000])),
    ("distribute_empty", av.call("distribute", ["address[]", "uint256", "uint256"], [[], 0, 0])),
    ("addCommunity_300", av.call("addCommunity", ["address", "uint8", "string"], [a20(0x33), 44, "c1"])),
    ("addVote", av.call("addVote", ["address"], [a20(0x34)])),
    ("addLight", av.call("addLight", ["string"], ["light one"])),
    ("delVote_7", av.call("delVote", ["uint256"], [7])),
    ("delVote_big", av.call("delVote", ["uint256"], [(1 << 64) + 3])),
    ("setRate_7", av.call("setRate", ["uint8"], [7])),
    ("getLightList_call", av.call("getLightList", ["address[]"], [[a20(0x41), a20(0x42)]])),
    ("lights_answer", ret([LIGHT + "[]"], [[
        (ZERO, a20(0x51), 1, 2, "zc", 3, "zero"),
        (a20(0x41), a20(0x51), 10, 20, "c", 30, "l1"),
        (ZERO, ZERO, 0, 0, "", 0, ""),
        (a20(0x42), a20(0x52), 11, 21, "c2", 31, "l2"),
    ]])),
    ("communities_answer", ret([COMM + "[]"], [[
        (a20(0x61), a20(0x62), 5, "com", 6, 7),
        (ZERO, a20(0x62), 1, "gone", 1, 1),
    ]])),
    ("name_answer", ret(["string"], ["Token"])),
    ("symbol_answer", ret(["string"], ["TKN"])),
    ("decimals_answer", ret(["uint8"], [6])),
    ("supply_answer", ret(["uint256"], [10 ** 24])),
    ("balance_answer", ret(["uint256"], [0])),
    ("true_answer", ret(["bool"], [True])),
    ("false_answer", ret(["bool"], [False])),
    ("transfer_1000", av.call("transfer", ["address", "uint256"], [a20(0x71), 1000])),
    ("transferFrom_big", av.call("transferFrom", ["address", "address", "uint256"],
                                 [a20(0x72), a20(0x73), (1 << 64) + 9])),
    ("resolver_answer", ret(["bytes"], [b"IMdestination"])),
    ("empty_bytes_answer", ret(["bytes"], [b""])),
]

for name, data in OUT:
    print(name, data.hex())
